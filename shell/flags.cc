/*
 * Keeps a process-wide linked list of command-line flags, each tying a name to a typed global
 * variable, and fills those variables from the arguments. Flag objects link themselves in from
 * static initialisers, so parsing and the help text find them by walking the list. ParseFlags
 * writes through the pointer held by the flag it looked up. String flags keep a pointer into argv,
 * not a copy, so whichever argv is parsed must outlive them.
 */
#include "flags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Constant-initialised, so flags in any translation unit can link in before main.
Flag* g_flag_list = nullptr;
CommandLineArgs g_args;
bool g_args_ready = false;

// Indexed by Flag::Type, so the order must follow the enum values 0 to 3.
const char* kTypeNames[] = {"bool", "int", "float", "string"};

}  // namespace

// Stores the default without writing it to the variable; the DEFINE macros initialise the variable
// themselves, and Reset can restore it later.
Flag::Flag(const char* file, const char* name, const char* help, Type type, void* variable, Value def)
    : file_(file), name_(name), help_(help), type_(type), variable_(variable), default_(def) {
  next_ = g_flag_list;
  g_flag_list = this;
}

const char* Flag::type_name() const { return kTypeNames[type_]; }

void Flag::Reset() {
  // type_ picks both the union member and the pointer cast, so it must match the variable's real
  // type.
  switch (type_) {
    case BOOL: *bool_variable() = default_.b; break;
    case INT: *int_variable() = default_.i; break;
    case FLOAT: *float_variable() = default_.f; break;
    case STRING: *string_variable() = default_.s; break;
  }
}

Flag* Flag::list_head() { return g_flag_list; }

Flag* LookupFlag(const char* name) {
  if (!name) return nullptr;
  // New flags go in at the front, so of two flags with the same name the one registered last is
  // found.
  for (Flag* f = g_flag_list; f; f = f->next())
    if (strcmp(f->name(), name) == 0) return f;
  return nullptr;
}

int ParseFlags(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg || arg[0] != '-') continue;  // plain arguments (file names) are skipped
    const char* p = arg + 1;
    if (*p == '-') ++p;
    bool negated = false;
    // The prefix is cut before the lookup: "--noverbose" looks up "verbose" with negated set. A
    // flag's own name must therefore not begin with "no".
    if (p[0] == 'n' && p[1] == 'o') {
      negated = true;
      p += 2;
    }
    char name[1024];
    const char* value = nullptr;
    const char* eq = strchr(p, '=');
    size_t name_len = eq ? static_cast<size_t>(eq - p) : strlen(p);
    Flag* flag = nullptr;
    if (name_len < sizeof(name)) {  // a longer name matches no flag
      memcpy(name, p, name_len);
      name[name_len] = '\0';
      flag = LookupFlag(name);
    }
    if (eq) value = eq + 1;
    if (!flag) {
      fprintf(stderr, "Error: unrecognized flag %s\n", arg);
      return i;
    }
    // The value may be the next argument, even one starting with a dash: "--size -5" gives -5.
    // Bool flags never consume the next argument.
    if (flag->type() != Flag::BOOL && !value) {
      if (i + 1 < argc) {
        value = argv[++i];
      } else {
        fprintf(stderr, "Error: missing value for flag %s of type %s\n", arg, flag->type_name());
        return i;
      }
    }
    char* end = nullptr;
    switch (flag->type()) {
      case Flag::BOOL: *flag->bool_variable() = !negated; break;
      case Flag::INT: *flag->int_variable() = static_cast<int>(strtol(value, &end, 10)); break;
      case Flag::FLOAT: *flag->float_variable() = strtod(value, &end); break;
      case Flag::STRING: *flag->string_variable() = value; break;
    }
    // Only strtol and strtod set end. For "12x" it stops at the "x", so the number is refused.
    bool trailing = end && *end != '\0';
    // A bool is set by its presence alone, so "--verbose=true" is refused, and so is a "no" prefix
    // on any other type.
    if ((flag->type() == Flag::BOOL && value) || (flag->type() != Flag::BOOL && negated) || trailing) {
      fprintf(stderr, "Error: illegal value for flag %s of type %s\n", arg, flag->type_name());
      return i;
    }
  }
  return 0;
}

std::string FlagsHelpText() {
  std::string out;
  const char* file = nullptr;
  char buf[64];
  for (Flag* f = g_flag_list; f; f = f->next()) {
    // A heading is printed when the file differs from the previous flag's, which groups flags only
    // while those of one file are neighbours in the list.
    if (!file || strcmp(file, f->file()) != 0) {
      file = f->file();
      // Only the defining file's name: the folder is the build machine's.
      const char* slash = strrchr(file, '/');
      out += std::string("Flags from ") + (slash ? slash + 1 : file) + ":\n";
    }
    out += std::string("  --") + f->name() + " (" + f->help() + ")  type: " + f->type_name() + "  default: ";
    const Flag::Value& d = f->default_value();
    switch (f->type()) {
      case Flag::BOOL: out += d.b ? "true" : "false"; break;
      case Flag::INT: snprintf(buf, sizeof(buf), "%d", d.i); out += buf; break;
      case Flag::FLOAT: snprintf(buf, sizeof(buf), "%f", d.f); out += buf; break;
      case Flag::STRING: out += d.s ? d.s : ""; break;
    }
    out += "\n";
  }
  return out;
}

void PrintFlags() {
  std::string text = FlagsHelpText();
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// Keeps the caller's pointers without copying, so argv must stay valid as long as the arguments
// are used.
void SetProcessCommandLine(int argc, char** argv) {
  g_args.argc = argc;
  g_args.argv = argv;
  g_args_ready = true;
}

const CommandLineArgs& GetProcessCommandLine() {
  if (g_args_ready) return g_args;
  g_args_ready = true;
  // Read the kernel's copy of the command line: NUL-separated arguments.
  std::string data;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
  }
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    // A last argument without its closing NUL still counts. Two NULs in a row give an empty
    // argument, which is kept.
    if (end == std::string::npos) end = data.size();
    args.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  // Kept for the life of the process: string flags point into these texts.
  g_args.argc = static_cast<int>(args.size());
  g_args.argv = new char*[args.size() + 1];
  // The vector dies on return, so each text gets a copy of its own that is not freed.
  for (size_t i = 0; i < args.size(); ++i) g_args.argv[i] = strdup(args[i].c_str());
  g_args.argv[args.size()] = nullptr;
  return g_args;
}
