// The start-up question for the client mode when none was given.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tovel_dui {

// A modal box titled with the localised "CHOOSE_CLIMODE", one button per mode
// (label localised from the mode's name, result the mode's number), without a
// parent, centred on the screen. Returns the chosen number: the layout's close
// button gives 1 (the first mode), a box closed otherwise gives 0.
// With TOVEL_NONINTERACTIVE=1 no box is shown and the result is 0.
int RunClientModeBox(const std::vector<std::pair<std::string, int>>& modes = {{"student", 1},
                                                                              {"teacher", 2},
                                                                              {"admin", 3}});

}  // namespace tovel_dui
