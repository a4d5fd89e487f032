#include "common.h"

// Registration order matters: the help output lists the flags from the last one up.
DEFINE_bool(test, false, "test mode");
DEFINE_bool(intergration, false, "intergration mode");
DEFINE_bool(help, false, "print help");
DEFINE_string(CliMode, "", "default client mode, default student");
DEFINE_string(url, "", "init open site url");
DEFINE_string(config, "", "default config to load");
