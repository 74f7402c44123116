// Links on the service's own domains (the links the subscription link policy accepts, and their
// http and deep-link relatives), recognised in whatever spelling a text carries them. Both log
// maskers (the host's and the window's) run this one routine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantora::logmask {

inline constexpr std::string_view kMaskedServiceLink = "[MASKED-SUBSCRIPTION-URL]";

// The spellings of a slash the maskers accept in a subscription path without its host
// ("/s/<token>"), as a pattern in the syntax both maskers' expression engines read (case-folded):
// plain, JSON-escaped ("\/", "\u002f" under any number of backslashes), percent-encoded any
// number of times ("%2F", "%252F"), or an HTML character reference ("&#x2F;", "&#47;", "&sol;",
// its "&" escaped again as "&amp;").
inline constexpr std::string_view kPathSlashPattern =
    R"re(\\*/|\\+u002f|%(?:25)*2f|&(?:amp;)*(?:#x0*2f;?|#0*47;?|sol;))re";

// `text` (UTF-8; bytes that are not are passed over) with every link on the service's domains
// replaced whole by kMaskedServiceLink, or nothing when it holds none.
//
// The text is read the way a browser would come to the host: JSON escapes at any depth of
// nesting ("\/", "\\/", "\\\/", "\u002f" in either case, surrogate pairs), percent escapes
// encoded any number of times ("%2F", "%252F"), UTF-8 encoded in them, and the host name under
// IDNA's mapping (fullwidth forms, U+3002 and the other stops that map to ".", ignored
// characters). A host is a run of letters, digits, "-", "_" and "." whose name is one of the
// service's domains or under one, with one trailing "." allowed; it is a link's host when it
// follows "//" (with a scheme, a user or neither before it) or is followed (after a port) by a
// path, query or fragment. A name followed by "@" in the same authority is a user's, not a
// host. The link runs from its scheme, its "//" or its host to the first blank, quote or angle
// bracket (escaped ones included), which stay. A host named without a link (a lookup, a mail
// address) stays.
//
// Time linear in the text, which is read once, a run between blanks and quotes at a time;
// memory linear in the longest such run.
std::optional<std::string> MaskServiceLinks(std::string_view text);

}  // namespace vantora::logmask
