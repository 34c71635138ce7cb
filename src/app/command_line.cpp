/*
 * Sorts a program's arguments into those it handles itself and those it passes on to Qt, and
 * collects the outcome in one CommandLine. parse_command_line offers each argument in turn to
 * take_own_option, which resolves long names through long_option, stores the value or fills in the
 * exit code and text, and refuses whatever belongs to Qt. A set exit code is the shared stop
 * signal: the loop checks it before each argument, so later arguments are not looked at.
 * has_display_platform is a separate check, meant for the Qt arguments the parse leaves over.
 */
#include "app/command_line.h"

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/version.h"
#include "net/network_interfaces.h"
#include "net/platform_net.h"

namespace tessara {
namespace {

// long_option matches typed text against these full spellings, so a changed spelling also changes
// which abbreviations work. The usage line, the help text and several error messages spell the
// names out again and must be kept in step.
constexpr std::string_view DEBUG_OPTION = "--debug";
constexpr std::string_view HELP_OPTION = "--help";
constexpr std::string_view VERSION_OPTION = "--version";
constexpr std::string_view RESET_SETTINGS_OPTION = "--reset-settings";
constexpr std::string_view RING_SIZE_OPTION = "--ring-size";
constexpr std::string_view UNIVERSES_OPTION = "--universes";
constexpr std::string_view IFACE_OPTION = "--iface";
constexpr std::string_view IP_OPTION = "--ip";
constexpr std::string_view DESCRIPTION = "Tessara";
constexpr std::string_view DEBUG_HELP = "デバッグログを有効にする";

// Keeps only the last path component, so "/usr/bin/tessara" gives "tessara". A path ending in a
// slash has an empty file name and falls back to the fixed name, as does a missing or empty first
// argument.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) {
    return "tessara";
  }
  std::string name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? std::string("tessara") : name;
}

// Ends with a newline because both the help text and the error messages continue on the line after
// it.
std::string usage_line(const std::string& prog) {
  return "usage: " + prog +
         " [-h] [--debug] [--version] [--reset-settings] [--ring-size MIB]"
         " [--universes LIST|none|discovery] [--iface ADDR|any]... [--ip 4|6|both]\n";
}

// The limits and defaults in this text are literals: a change to MAX_RING_MIB, for instance, does
// not reach the "0 to 4096" here.
std::string help_text(const std::string& prog) {
  std::string text = usage_line(prog);
  text += "\n";
  text += DESCRIPTION;
  text += "\n\noptions:\n";
  text += "  -h, --help        show this help message and exit\n";
  text += "  --debug           ";
  text += DEBUG_HELP;
  text += "\n";
  text += "  --version         show the program's version and exit\n";
  text += "  --reset-settings  start from the default settings, forgetting the saved ones\n";
  text += "  --ring-size MIB   memory kept for File > Save last minutes (0 to 4096 MiB, 0: none;\n";
  text += "                    default: the saved setting, 64)\n";
  text += "  --universes LIST|none|discovery\n";
  text += "                    join only these universes, e.g. 1-20,101,205-210; none joins\n";
  text += "                    nothing and shows what arrives anyway; discovery joins what\n";
  text += "                    universe discovery announces, and leaves what it stops\n";
  text += "                    announcing (default: 1-512, and higher universes as they\n";
  text += "                    appear)\n";
  text += "  --iface ADDR|any  receive on the interface with this IPv4 address; given more than\n";
  text += "                    once, on each of them; any: on every interface with an IPv4\n";
  text += "                    address (default: the saved choice, else the first interface)\n";
  text += "  --ip 4|6|both     the IP families to receive in: 4 joins 239.255.H.L, 6 joins\n";
  text += "                    FF18::83:00:H:L on the chosen interfaces that have IPv6,\n";
  text += "                    both joins the two (default: both; IPv4 alone where an\n";
  text += "                    interface has no IPv6)\n";
  return text;
}

// Wording for an option that takes no value but was given one. The value is quoted as typed and
// may be empty, as in "--debug=".
std::string usage_error(const std::string& prog, std::string_view option, std::string_view value) {
  std::string text = usage_line(prog);
  text += prog + ": error: argument ";
  text += option;
  text += ": ignored explicit argument '";
  text += value;
  text += "'\n";
  return text;
}

// none means the argument is not ours, which in the end sends it to Qt.
enum class Option { none, debug, help, version, reset_settings, ring_size, universes, iface, ip };

// A long option of ours, possibly cut short: "--d" up to "--debug", "--h" up to "--help".
Option long_option(std::string_view name) {
  // Without the length test a bare "--" would be a beginning of every option and come out as
  // debug.
  if (name.size() <= 2 || !name.starts_with("--")) {
    return Option::none;
  }
  // The test runs from the full name to the typed text, so "--deb" matches and "--debugger" does
  // not. Where a beginning fits two options the earlier test wins: "--r" fits both
  // --reset-settings and --ring-size and gives the former, while "--ri" gives the latter.
  // Reordering these tests changes what such short forms mean.
  if (DEBUG_OPTION.starts_with(name)) {
    return Option::debug;
  }
  if (HELP_OPTION.starts_with(name)) {
    return Option::help;
  }
  if (VERSION_OPTION.starts_with(name)) {
    return Option::version;
  }
  if (RESET_SETTINGS_OPTION.starts_with(name)) {
    return Option::reset_settings;
  }
  if (RING_SIZE_OPTION.starts_with(name)) {
    return Option::ring_size;
  }
  if (UNIVERSES_OPTION.starts_with(name)) {
    return Option::universes;
  }
  if (IFACE_OPTION.starts_with(name)) {
    return Option::iface;  // also "--i"
  }
  if (IP_OPTION.starts_with(name)) {
    return Option::ip;
  }
  return Option::none;
}

void end_with_help(const std::string& prog, CommandLine& result) {
  result.exit_code = 0;
  result.out = help_text(prog);
}

// Status 2 also stops the argument loop, so the first error is the one reported.
void end_with_usage_error(const std::string& prog, std::string_view option, std::string_view value,
                          CommandLine& result) {
  result.exit_code = 2;
  result.err = usage_error(prog, option, value);
}

// Accepts digits alone: a sign, a space or a unit gives nullopt. At most four characters are read,
// so the value cannot pass 9999 and the int cannot overflow; "0064" is 64, "00064" is refused for
// its length and "5000" by the final range check.
std::optional<int> ring_mib(std::string_view text) {
  if (text.empty() || text.size() > 4) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value <= MAX_RING_MIB ? std::optional<int>(value) : std::nullopt;
}

// Applies `arg` to `result` when it is one of our options; false when it belongs to Qt. An
// option that takes the next argument as its value sets `takes_next`.
bool take_own_option(std::string_view arg, const std::optional<std::string_view>& next,
                     bool& takes_next, const std::string& prog, CommandLine& result) {
  // Splits at the first "=": "--ring-size=64" has it at index 11, giving the name "--ring-size"
  // and the value "64". Without one, equals is npos and substr takes the whole argument as the
  // name. has_value is kept apart from value so that "--debug=" still counts as written with a
  // value.
  if (arg.starts_with("--")) {
    const std::size_t equals = arg.find('=');
    const bool has_value = equals != std::string_view::npos;
    const std::string_view value = has_value ? arg.substr(equals + 1) : std::string_view();
    switch (long_option(arg.substr(0, equals))) {
      case Option::debug:
        if (has_value) {
          end_with_usage_error(prog, DEBUG_OPTION, value, result);
        } else {
          result.debug = true;
        }
        return true;
      case Option::help:
        if (has_value) {
          end_with_usage_error(prog, "-h/--help", value, result);
        } else {
          end_with_help(prog, result);
        }
        return true;
      case Option::version:
        if (has_value) {
          end_with_usage_error(prog, VERSION_OPTION, value, result);
        } else {
          result.exit_code = 0;
          result.out = prog + " " + std::string(TESSARA_VERSION) + "\n";
        }
        return true;
      case Option::reset_settings:
        if (has_value) {
          end_with_usage_error(prog, RESET_SETTINGS_OPTION, value, result);
        } else {
          result.reset_settings = true;
        }
        return true;
      case Option::ring_size: {
        // Only the end of the command line counts as a missing value. In "--ring-size --debug" the
        // second argument is taken as the value and then refused as not a number.
        if (!has_value && !next) {
          result.exit_code = 2;
          result.err = usage_line(prog) + prog +
                       ": error: argument --ring-size: expected one "
                       "argument\n";
          return true;
        }
        const std::string_view text = has_value ? value : *next;
        // Tells the caller to step over the next argument, which would otherwise be parsed again
        // as an option or handed to Qt.
        takes_next = !has_value;
        if (const auto mib = ring_mib(text)) {
          result.ring_mib = *mib;
        } else {
          result.exit_code = 2;
          result.err = usage_line(prog) + prog + ": error: argument --ring-size: '" +
                       std::string(text) + "' is not a whole number of MiB from 0 to " +
                       std::to_string(MAX_RING_MIB) + "\n";
        }
        return true;
      }
      case Option::universes: {
        if (!has_value && !next) {
          result.exit_code = 2;
          result.err =
              usage_line(prog) + prog + ": error: argument --universes: expected one argument\n";
          return true;
        }
        const std::string_view text = has_value ? value : *next;
        takes_next = !has_value;
        if (const auto plan = parse_join_plan(text)) {
          // A repeated --universes replaces the earlier plan; lists from several uses are not
          // merged.
          result.join_plan = *plan;
        } else {
          result.exit_code = 2;
          result.err = usage_line(prog) + prog + ": error: argument --universes: '" +
                       std::string(text) +
                       "' is not a list of universes like 1-20,101, none or discovery\n";
        }
        return true;
      }
      case Option::iface: {
        if (!has_value && !next) {
          result.exit_code = 2;
          result.err =
              usage_line(prog) + prog + ": error: argument --iface: expected one argument\n";
          return true;
        }
        const std::string text(has_value ? value : *next);
        takes_next = !has_value;
        if (text == ANY_INTERFACE || net::parse_ipv4(text)) {
          // Unlike the other options this one accumulates: the selection so far, or an empty one
          // at first use, is extended with the new text. parse_ipv4 serves only as a check here,
          // and the text is passed on as typed.
          result.iface = add_to_selection(result.iface.value_or(""), text);
        } else {
          result.exit_code = 2;
          result.err = usage_line(prog) + prog + ": error: argument --iface: '" + text +
                       "' is not an IPv4 address or any\n";
        }
        return true;
      }
      case Option::ip: {
        if (!has_value && !next) {
          result.exit_code = 2;
          result.err = usage_line(prog) + prog + ": error: argument --ip: expected one argument\n";
          return true;
        }
        const std::string_view text = has_value ? value : *next;
        takes_next = !has_value;
        if (const auto families = parse_ip_families(text)) {
          result.ip = *families;
        } else {
          result.exit_code = 2;
          result.err = usage_line(prog) + prog + ": error: argument --ip: '" + std::string(text) +
                       "' is not 4, 6 or both\n";
        }
        return true;
      }
      // Covers Qt options written with two dashes, such as "--platform", as well as a bare "--".
      case Option::none:
        return false;
    }
  }
  // The exact form has to be tested before the prefix test below, which would also match it and
  // report an error with an empty value.
  if (arg == "-h") {
    end_with_help(prog, result);
    return true;
  }
  if (arg.starts_with("-h")) {
    // "-hx" or "-h=x": -h takes no value, and no other short option of ours could follow it.
    const std::string_view rest = arg.substr(2);
    end_with_usage_error(prog, "-h/--help", rest.starts_with('=') ? rest.substr(1) : rest, result);
    return true;
  }
  return false;
}

}  // namespace

// For "tessara --ring-size 64 -style fusion" the result holds ring_mib 64 and the Qt arguments
// "tessara", "-style", "fusion". The first entry is added before the loop, so qt_arguments is
// never empty even when args is.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  const std::string prog = program_name(args);
  result.qt_arguments.push_back(args.empty() ? std::string("tessara") : args.front());
  for (std::size_t i = 1; i < args.size() && !result.exit_code; ++i) {
    // A view into args, valid for this round only; whatever is kept in the result is copied into
    // strings.
    const std::optional<std::string_view> next =
        i + 1 < args.size() ? std::optional<std::string_view>(args[i + 1]) : std::nullopt;
    bool takes_next = false;
    if (!take_own_option(args[i], next, takes_next, prog, result)) {
      result.qt_arguments.push_back(args[i]);
    }
    if (takes_next) {
      ++i;
    }
  }
  return result;
}

// Stops at a null entry even if argc promises more. With argc 0 the list is empty, which the other
// overload accepts.
CommandLine parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    args.emplace_back(argv[i]);
  }
  return parse_command_line(args);
}

bool has_display_platform(const std::vector<std::string>& qt_arguments,
                          const EnvironmentLookup& getenv) {
  // A variable that is set but empty counts as unset.
  auto is_set = [&getenv](const char* name) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (is_set("QT_QPA_PLATFORM") || is_set("DISPLAY") || is_set("WAYLAND_DISPLAY")) {
    return true;
  }
  // Qt reads "-platform name", also spelt with two dashes, anywhere after the program path.
  for (std::size_t i = 1; i + 1 < qt_arguments.size(); ++i) {
    // The loop bound leaves out the last argument, so "-platform" counts only when something
    // follows it: with "tessara -platform offscreen" index 1 is checked, with "tessara -platform"
    // nothing is.
    if (qt_arguments[i] == "-platform" || qt_arguments[i] == "--platform") {
      return true;
    }
  }
  return false;
}

}  // namespace tessara
