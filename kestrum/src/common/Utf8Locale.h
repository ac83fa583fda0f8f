#pragma once

#include <locale.h>

namespace kestrum::detail {

// Run under a UTF-8 thread locale: libarchive converts names through the current locale and
// drops every non-ASCII name under "C". Thread-local, so nothing process-wide changes; nests.
class Utf8Locale {
public:
    Utf8Locale();
    ~Utf8Locale();
    Utf8Locale(const Utf8Locale &) = delete;
    Utf8Locale &operator=(const Utf8Locale &) = delete;

private:
    locale_t previous_ = nullptr;
};

} // namespace kestrum::detail
