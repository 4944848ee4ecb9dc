// Title lines of the stand-in host's task: ten numbered lines that every
// published table shows above its own title (host/out), set by the job
// ("titles") and by the module through rqtitlecnt, rqtitleget and rqtitleset
// (abi/rqservices.def). Setting line k clears the lines after it, as a
// title statement does; the BY groups' line goes in through the same door.
#pragma once
#include <string>
#include <vector>

namespace sh {

enum : int { TITLE_LINES = 10 };

// Lines 1 .. n from the list (the rest cleared); longer lists are cut to ten.
void titles_set(const std::vector<std::string> &lines);
// The lines in effect, up to the highest one set ("" for a line not set).
std::vector<std::string> titles_get();
// The text a table shows above its title: each line up to the highest set,
// trailing blanks removed, then one blank line; "" when no line is set.
std::string titles_text();

}  // namespace sh
