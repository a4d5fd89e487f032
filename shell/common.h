// The program's command-line flags.
#ifndef SHELL_COMMON_H_
#define SHELL_COMMON_H_

#include "flags.h"

DECLARE_bool(test);
DECLARE_bool(intergration);
DECLARE_bool(help);
DECLARE_string(CliMode);
DECLARE_string(url);
DECLARE_string(config);

#endif  // SHELL_COMMON_H_
