#include "Utf8Locale.h"

namespace kestrum::detail {

namespace {
locale_t utf8Locale()
{
    // Made once and never freed: uselocale needs it alive as long as any thread may use it.
    // Only the character type is UTF-8 (the rest stays "C"): it is what libarchive converts
    // names by, and loading the other eleven categories' files costs every process.
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t(nullptr));
    }();
    return locale;
}
} // namespace

Utf8Locale::Utf8Locale()
{
    if (locale_t l = utf8Locale())
        previous_ = uselocale(l);
}

Utf8Locale::~Utf8Locale()
{
    if (previous_)
        uselocale(previous_);
}

} // namespace kestrum::detail
