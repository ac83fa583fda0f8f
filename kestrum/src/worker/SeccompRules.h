#pragma once

#include <cstdint>
#include <seccomp.h>

namespace kestrum::detail::worker {

// The worker's seccomp allow-list as a libseccomp filter whose default action is
// `defaultAction`; null when libseccomp refuses a rule. Built at build time only
// (FilterExport.cpp): the worker loads the program libseccomp makes of it.
scmp_filter_ctx buildSeccompRules(std::uint32_t defaultAction);

} // namespace kestrum::detail::worker
