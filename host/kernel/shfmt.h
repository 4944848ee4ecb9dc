// The stand-in's value-formatting extension "rqefmt": one format handle per
// rqfmtbind, whose format entry (+0x98) may be called from any thread and
// gives the text rqobsfmt gives (format_value, host/data/shdata.h), without
// its trailing blanks. A switch makes the engine read and write UTF-16LE
// (handle words 140 and 144 = 2); the encoding service's converters (iconv)
// then turn the texts back. Also "rqeaa" (a text-to-index map), rqfmtfree,
// rqlocale and the observation count of rqdsattr (attribute 3).
#pragma once

namespace sh {

// Handles bound from now on ask for converted input and/or output.
void fmt_convert(bool in, bool out);
long live_fmthandles();                // handles bound and not released
long live_extensions();                // "rqefmt" and "rqeaa" objects not released

}  // namespace sh
