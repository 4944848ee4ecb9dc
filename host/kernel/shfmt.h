// The stand-in's value-formatting extension "rqefmt": one format handle per
// rqfmtbind, whose format entry (+0x98) may be called from any thread and
// gives the text rqobsfmt gives (format_value, host/data/shdata.h), without
// its trailing blanks. A switch makes the engine read and write UTF-16LE
// (handle words 140 and 144 = 2); the encoding service's converters (iconv)
// then turn the texts back. Also "rqeaa" (a text-to-index map), rqfmtfree,
// rqlocale and the observation count of rqdsattr (attribute 3).
#pragma once
#include <cstdint>

namespace sh {

// The named formats rqfmtfind knows: "DATETIME" (any case) gives this
// format word. rqfmtval with the address of that word shows a date-time
// (seconds since 1970-01-01 00:00 UTC) as "YYYY-MM-DD HH:MM".
inline constexpr int32_t FMTW_DATETIME = 0x44540001;
// The date-time text into buf at width |width| (16 or more; right-justified,
// left-justified when width < 0); its length. Narrower, or a year outside 1
// to 9999: |width| asterisks; a missing or infinite value: ".".
int fmt_datetime(double v, int width, char *buf);

// Handles bound from now on ask for converted input and/or output.
void fmt_convert(bool in, bool out);
long live_fmthandles();                // handles bound and not released
long live_extensions();                // "rqefmt" and "rqeaa" objects not released

}  // namespace sh
