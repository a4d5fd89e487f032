// Command-line flags: statically registered flag objects parsed from --name=value arguments.
#ifndef SHELL_FLAGS_H_
#define SHELL_FLAGS_H_

#include <string>
#include <vector>

class Flag {
 public:
  enum Type { BOOL = 0, INT = 1, FLOAT = 2, STRING = 3 };
  union Value {
    bool b;
    int i;
    double f;
    const char* s;
  };

  // Links the flag in front of the process-wide list; the variable gets the default.
  Flag(const char* file, const char* name, const char* help, Type type, void* variable, Value def);

  const char* file() const { return file_; }
  const char* name() const { return name_; }
  const char* help() const { return help_; }
  Type type() const { return type_; }
  const char* type_name() const;
  Flag* next() const { return next_; }

  bool* bool_variable() const { return static_cast<bool*>(variable_); }
  int* int_variable() const { return static_cast<int*>(variable_); }
  double* float_variable() const { return static_cast<double*>(variable_); }
  const char** string_variable() const { return static_cast<const char**>(variable_); }
  const Value& default_value() const { return default_; }

  // Puts the default back into the variable (tests).
  void Reset();

  static Flag* list_head();

 private:
  const char* file_;
  const char* name_;
  const char* help_;
  Type type_;
  void* variable_;
  Value default_;
  Flag* next_;
};

// 0 when every argument was accepted, else the index of the first refused argument.
// Each refusal prints one "Error:" line to standard error.
int ParseFlags(int argc, char** argv);
// The flag whose name equals |name| byte for byte, or null.
Flag* LookupFlag(const char* name);
// The help text of every flag, in list order, on standard output.
void PrintFlags();
// The same text (for tests and for PrintFlags).
std::string FlagsHelpText();

// The process command line as a list of texts; the texts live until the process ends,
// because string flags point into them.
struct CommandLineArgs {
  int argc = 0;
  char** argv = nullptr;
};
// Built once from /proc/self/cmdline (or from SetProcessCommandLine when main gave it).
const CommandLineArgs& GetProcessCommandLine();
void SetProcessCommandLine(int argc, char** argv);

#define TOVEL_DEFINE_FLAG(type, ctype, field, name, def, help)                         \
  ctype FLAG_##name = def;                                                             \
  static Flag::Value flag_default_##name() {                                           \
    Flag::Value v{};                                                                   \
    v.field = def;                                                                     \
    return v;                                                                          \
  }                                                                                    \
  static Flag flag_object_##name(__FILE__, #name, help, Flag::type, &FLAG_##name,      \
                                 flag_default_##name())

#define DEFINE_bool(name, def, help) TOVEL_DEFINE_FLAG(BOOL, bool, b, name, def, help)
#define DEFINE_int(name, def, help) TOVEL_DEFINE_FLAG(INT, int, i, name, def, help)
#define DEFINE_float(name, def, help) TOVEL_DEFINE_FLAG(FLOAT, double, f, name, def, help)
#define DEFINE_string(name, def, help) TOVEL_DEFINE_FLAG(STRING, const char*, s, name, def, help)

#define DECLARE_bool(name) extern bool FLAG_##name
#define DECLARE_int(name) extern int FLAG_##name
#define DECLARE_float(name) extern double FLAG_##name
#define DECLARE_string(name) extern const char* FLAG_##name

#endif  // SHELL_FLAGS_H_
