/*
 * Checks how a command line is split into the program's own options and the arguments left for Qt,
 * and how a usable display platform is recognised. Most tests run a table of argument lists
 * through parse_command_line and read the result in the same way: an empty exit_code means the
 * program goes on, 0 means that help or version text is in `out`, and 2 means that a usage error
 * is in `err`. The last test gives has_display_platform an invented environment through a lookup
 * function. The tests share constants and one helper but no changing state, so they may run in any
 * order.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/version.h"

namespace tessara {
namespace {

using Args = std::vector<std::string>;

// Written out here rather than taken from the parser, so a change to the options has to be made in
// both places. Help output begins with this text, and so does each usage error.
const std::string USAGE =
    "usage: tessara [-h] [--debug] [--version] [--reset-settings] [--ring-size MIB] "
    "[--universes LIST|none|discovery] [--iface ADDR|any]... [--ip 4|6|both]\n";

// The parser takes the first element as the program's path. Without one, the first option of a
// case would be taken for the path and never be read as an option.
Args with_program(const Args& args) {
  Args all{"/opt/tessara/bin/tessara"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

struct RunCase {
  Args args;
  bool debug;
  Args qt_arguments;  // after the program path
};

// A shortened spelling such as "--d" counts as the whole option. What is recognised is taken out
// wherever it stands and the rest keeps its order: "--deb -style fusion --debug -reverse" loses
// both debug spellings and leaves "-style fusion -reverse".
TEST(CommandLine, SplitsOwnOptionsFromQtArguments) {
  const std::vector<RunCase> cases = {
      {{}, false, {}},
      {{"--debug"}, true, {}},
      {{"--d"}, true, {}},
      {{"--de"}, true, {}},
      {{"--debu"}, true, {}},
      {{"-platform", "offscreen", "--debug", "file.txt"},
       true,
       {"-platform", "offscreen", "file.txt"}},
      {{"--deb", "-style", "fusion", "--debug", "-reverse"},
       true,
       {"-style", "fusion", "-reverse"}},
      // Not ours: single-dash spellings, longer or different words, a bare "--".
      {{"-d", "-debug", "--debugx", "--debug-x", "--x", "--", "--=1", "debug", ""},
       false,
       {"-d", "-debug", "--debugx", "--debug-x", "--x", "--", "--=1", "debug", ""}},
      // "--" does not end our options: there are no positional arguments for it to protect.
      {{"--", "--debug", "x"}, true, {"--", "x"}},
  };
  for (const RunCase& c : cases) {
    const Args args = with_program(c.args);
    // Names the arguments in a failure message; the cases of a table could not be told apart
    // otherwise.
    SCOPED_TRACE(::testing::PrintToString(args));
    const CommandLine result = parse_command_line(args);
    EXPECT_FALSE(result.exit_code.has_value());
    EXPECT_EQ(result.debug, c.debug);
    // The path stays in front of what Qt gets, because Qt reads an argument vector whose first
    // element is the program.
    Args expected_qt{"/opt/tessara/bin/tessara"};
    expected_qt.insert(expected_qt.end(), c.qt_arguments.begin(), c.qt_arguments.end());
    EXPECT_EQ(result.qt_arguments, expected_qt);
    // Words that are not recognised are passed on without a message, since they may mean something
    // to Qt.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  // The text is compared as a whole, so line breaks, column widths and the one Japanese line count
  // too.
  const std::string expected = USAGE +
                               "\n"
                               "Tessara\n"
                               "\n"
                               "options:\n"
                               "  -h, --help        show this help message and exit\n"
                               "  --debug           デバッグログを有効にする\n"
                               "  --version         show the program's version and exit\n"
                               "  --reset-settings  start from the default settings, forgetting "
                               "the saved ones\n"
                               "  --ring-size MIB   memory kept for File > Save last minutes (0 to "
                               "4096 MiB, 0: none;\n"
                               "                    default: the saved setting, 64)\n"
                               "  --universes LIST|none|discovery\n"
                               "                    join only these universes, e.g. "
                               "1-20,101,205-210; none joins\n"
                               "                    nothing and shows what arrives anyway; "
                               "discovery joins what\n"
                               "                    universe discovery announces, and leaves "
                               "what it stops\n"
                               "                    announcing (default: 1-512, and higher "
                               "universes as they\n"
                               "                    appear)\n"
                               "  --iface ADDR|any  receive on the interface with this IPv4 "
                               "address; given more than\n"
                               "                    once, on each of them; any: on every "
                               "interface with an IPv4\n"
                               "                    address (default: the saved choice, else "
                               "the first interface)\n"
                               "  --ip 4|6|both     the IP families to receive in: 4 joins "
                               "239.255.H.L, 6 joins\n"
                               "                    FF18::83:00:H:L on the chosen interfaces "
                               "that have IPv6,\n"
                               "                    both joins the two (default: both; IPv4 "
                               "alone where an\n"
                               "                    interface has no IPv6)\n";
  // Reading stops at the first option that ends the program: in the last row help is reached
  // before the faulty "--debug=1", so no error is reported. The "--debug=0 --help" case of the
  // usage errors is the same rule the other way round.
  for (const Args& args : std::vector<Args>{{"-h"},
                                            {"--help"},
                                            {"--h"},
                                            {"--hel"},
                                            {"--debug", "-platform", "offscreen", "--he"},
                                            {"--help", "--debug=1"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CommandLine result = parse_command_line(with_program(args));
    // An empty exit_code does not equal 0, so this also fails when the parser would let the
    // program go on.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
  }
}

TEST(CommandLine, VersionEndsAtOnceAndResetSettingsGoesOn) {
  // "--v -h" gives the version and not the help, because the first of the two ends the reading.
  for (const Args& args : std::vector<Args>{{"--version"}, {"--vers", "--debug"}, {"--v", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CommandLine result = parse_command_line(with_program(args));
    EXPECT_EQ(result.exit_code, 0);
    // Adjacent literals are joined at compile time, which needs TESSARA_VERSION to be a string
    // literal.
    EXPECT_EQ(result.out, "tessara " TESSARA_VERSION "\n");
    EXPECT_EQ(result.err, "");
  }
  // "--r" is the beginning of both --reset-settings and --ring-size. It has to mean the former,
  // while --ring-size needs at least "--ri".
  for (const Args& args : std::vector<Args>{{"--reset-settings"}, {"--r", "--debug"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CommandLine result = parse_command_line(with_program(args));
    EXPECT_FALSE(result.exit_code.has_value());
    EXPECT_TRUE(result.reset_settings);
    EXPECT_EQ(result.qt_arguments, Args{"/opt/tessara/bin/tessara"});
  }
  EXPECT_FALSE(parse_command_line(with_program({"--debug"})).reset_settings);
}

// These options take no value. The value in the message is what follows the first "=", so
// "--he=a=b" reports 'a=b'; after the short "-h" a letter may also follow directly, and "-hx" and
// "-h=x" both report 'x'. The message gives the option's full name even when a shortened one was
// typed.
TEST(CommandLine, AttachedValueIsUsageErrorWithStatusTwo) {
  struct Case {
    Args args;
    std::string error_line;
  };
  const std::vector<Case> cases = {
      {{"--debug=1"}, "tessara: error: argument --debug: ignored explicit argument '1'"},
      {{"--deb=yes"}, "tessara: error: argument --debug: ignored explicit argument 'yes'"},
      {{"--d="}, "tessara: error: argument --debug: ignored explicit argument ''"},
      {{"--help=x"}, "tessara: error: argument -h/--help: ignored explicit argument 'x'"},
      {{"--he=a=b"}, "tessara: error: argument -h/--help: ignored explicit argument 'a=b'"},
      {{"-hx"}, "tessara: error: argument -h/--help: ignored explicit argument 'x'"},
      {{"-h=x"}, "tessara: error: argument -h/--help: ignored explicit argument 'x'"},
      {{"--version=2"}, "tessara: error: argument --version: ignored explicit argument '2'"},
      {{"--reset=all"},
       "tessara: error: argument --reset-settings: ignored explicit argument 'all'"},
      // The first of help and error decides.
      {{"-style", "fusion", "--debug=0", "--help"},
       "tessara: error: argument --debug: ignored explicit argument '0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine result = parse_command_line(with_program(c.args));
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, USAGE + c.error_line + "\n");
  }
}

// Both ends of the range are accepted, 0 and 4096, and the numbers just outside it, -1 and 4097,
// are usage errors. So are a unit after the number, an empty value and a missing one.
TEST(CommandLine, RingSizeTakesAWholeNumberOfMib) {
  struct Case {
    Args args;
    std::optional<int> mib;  // nothing: a usage error
  };
  const std::vector<Case> cases = {
      {{"--ring-size", "128"}, 128}, {{"--ring-size=0"}, 0},      {{"--ri", "4096"}, 4096},
      {{"--ring-size", "4097"}, {}}, {{"--ring-size", "-1"}, {}}, {{"--ring-size=64M"}, {}},
      {{"--ring-size"}, {}},         {{"--ring-size="}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine result = parse_command_line(with_program(c.args));
    // This asks whether a size is expected, not whether it is nonzero: the row with 0 comes
    // through here and is compared as a real size.
    if (c.mib) {
      EXPECT_FALSE(result.exit_code.has_value());
      EXPECT_EQ(result.ring_mib, c.mib);
      EXPECT_EQ(result.qt_arguments, Args{"/opt/tessara/bin/tessara"});
    } else {
      EXPECT_EQ(result.exit_code, 2);
      // The start of the message and the option's name are enough here, since the reason in
      // between may differ from row to row.
      EXPECT_TRUE(result.err.starts_with(USAGE)) << result.err;
      EXPECT_NE(result.err.find("--ring-size"), std::string::npos);
    }
  }
  // The value is not handed to Qt; what follows it is.
  const CommandLine result =
      parse_command_line(with_program({"--ring-size", "8", "-platform", "offscreen"}));
  EXPECT_EQ(result.qt_arguments, (Args{"/opt/tessara/bin/tessara", "-platform", "offscreen"}));
}

TEST(CommandLine, UniversesSayWhatToJoin) {
  struct Case {
    Args args;
    std::optional<JoinPlan> plan;  // nothing: a usage error
  };
  const JoinPlan none{JoinPlan::Mode::ListenOnly, {}};
  // "1-3, 600" becomes 1, 2, 3, 600: a range is written out in full and a blank after the comma is
  // allowed. Universe 0 is refused because E1.31 numbers its universes from 1.
  const std::vector<Case> cases = {
      {{"--universes", "1-3, 600"}, JoinPlan{JoinPlan::Mode::List, {1, 2, 3, 600}}},
      {{"--universes=none"}, none},
      {{"--u", "none"}, none},
      {{"--universes", "discovery"}, JoinPlan{JoinPlan::Mode::Discovery, {}}},
      {{"--universes", "0"}, {}},
      {{"--universes"}, {}},
      {{"--universes="}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine result = parse_command_line(with_program(c.args));
    if (c.plan) {
      EXPECT_FALSE(result.exit_code.has_value());
      EXPECT_EQ(result.join_plan, c.plan);
    } else {
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_TRUE(result.err.starts_with(USAGE)) << result.err;
      EXPECT_NE(result.err.find("--universes"), std::string::npos);
    }
  }
  // Without the option there is no plan at all, which differs from "none", a plan that joins
  // nothing.
  EXPECT_FALSE(parse_command_line(with_program({})).join_plan.has_value());
}

// Repeated options add up to one comma-separated text in the order given, but "any" replaces the
// addresses before it. An interface name such as "eth0" is refused, as the option takes IPv4
// addresses.
TEST(CommandLine, IfaceNamesOneSeveralOrEveryInterface) {
  struct Case {
    Args args;
    std::optional<std::string> iface;  // nothing: a usage error
  };
  const std::vector<Case> cases = {
      {{"--iface", "10.0.0.5"}, "10.0.0.5"},
      {{"--iface", "10.0.0.5", "--iface=192.168.1.7"}, "10.0.0.5,192.168.1.7"},
      {{"--iface", "any"}, "any"},
      {{"--iface", "10.0.0.5", "--iface", "any"}, "any"},
      {{"--iface", "eth0"}, {}},
      {{"--iface"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine result = parse_command_line(with_program(c.args));
    if (c.iface) {
      EXPECT_FALSE(result.exit_code.has_value());
      EXPECT_EQ(result.iface, c.iface);
    } else {
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_TRUE(result.err.starts_with(USAGE)) << result.err;
    }
  }
  // Left empty when not given, so that the saved choice can still be used.
  EXPECT_FALSE(parse_command_line(with_program({})).iface.has_value());
}

// A repeated --ip does not add up as --iface does: the last one counts, so "4" and then "6" gives
// v6. Without the option the answer is already both families, so there is no state for "not given"
// to check.
TEST(CommandLine, IpChoosesTheFamiliesAndRefusesAnythingElse) {
  struct Case {
    Args args;
    std::optional<IpFamilies> ip;  // nothing: a usage error
  };
  const std::vector<Case> cases = {
      {{}, IpFamilies::both},
      {{"--ip", "4"}, IpFamilies::v4},
      {{"--ip=6"}, IpFamilies::v6},
      {{"--ip", "both"}, IpFamilies::both},
      {{"--ip", "4", "--ip", "6"}, IpFamilies::v6},
      {{"--ip", "5"}, {}},
      {{"--ip", "ipv6"}, {}},
      {{"--ip"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine result = parse_command_line(with_program(c.args));
    if (c.ip) {
      EXPECT_FALSE(result.exit_code.has_value());
      EXPECT_EQ(result.ip, *c.ip);
    } else {
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_TRUE(result.err.starts_with(USAGE)) << result.err;
      EXPECT_NE(result.err.find("--ip"), std::string::npos) << result.err;
    }
  }
  // "--i" stays --iface, as before --ip existed.
  EXPECT_EQ(parse_command_line(with_program({"--i", "10.0.0.5"})).iface, "10.0.0.5");
}

TEST(CommandLine, ProgramPathIsKeptAsGiven) {
  const char* argv[] = {"./build/tessara", "--debug", "-platform", "offscreen", nullptr};
  // The count leaves out the closing null pointer, as the arguments of main do.
  const CommandLine result = parse_command_line(4, argv);
  EXPECT_TRUE(result.debug);
  EXPECT_EQ(result.qt_arguments, (Args{"./build/tessara", "-platform", "offscreen"}));

  // A process started with an empty argument vector still gets a program name.
  const CommandLine empty = parse_command_line(0, argv);
  // The count decides, not the pointer: `argv` still holds entries, yet with 0 none of them is
  // used.
  EXPECT_EQ(empty.qt_arguments, Args{"tessara"});
  // An empty path does not leave a gap in the usage line. Finding the text at position 0 makes
  // this a test of how the output starts.
  EXPECT_EQ(parse_command_line(Args{"", "--help"}).out.rfind("usage: tessara ", 0), 0u);
}

// A variable that is set but empty counts as not set. On the command line "-platform" needs a
// value after it, and the first element is passed over as the program's path, so {"-platform",
// "offscreen"} holds no platform option.
TEST(CommandLine, DisplayPlatformIsFoundInEnvironmentOrArguments) {
  struct Case {
    std::map<std::string, std::string> environment;
    Args qt_arguments;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, {"tessara"}, false},
      {{{"DISPLAY", ":0"}}, {"tessara"}, true},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, {"tessara"}, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, {"tessara"}, true},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, {"tessara"}, true},
      {{}, {"tessara", "-platform", "offscreen"}, true},
      {{}, {"tessara", "-style", "fusion", "--platform", "offscreen"}, true},
      {{}, {"tessara", "-platform"}, false},
      {{}, {"-platform", "offscreen"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment) + " " +
                 ::testing::PrintToString(c.qt_arguments));
    // Answers as getenv does, with a null pointer for a variable that is not there. The text
    // returned belongs to the case, which outlives the call.
    auto lookup = [&c](const char* name) -> const char* {
      const auto it = c.environment.find(name);
      return it == c.environment.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(has_display_platform(c.qt_arguments, lookup), c.expected);
  }
}

}  // namespace
}  // namespace tessara
