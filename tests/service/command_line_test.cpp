// The registration switches on the command line and the client-group option.
#include "service/command_line.h"

#include <gtest/gtest.h>

#include "service/registration.h"

namespace service {
namespace {

// Case is ignored, and either "-" or "/" starts a switch. The switch name must run to the end of
// the line: trailing text or a longer name gives kNone. Text before a later "-" or "/" is skipped,
// so "foo -Service" and "-x/RegServer" still match.
TEST(CommandLineTest, SwitchMustBeTheWholeRestOfTheLine) {
  const std::pair<const char*, CommandSwitch> cases[] = {
      {"-RegServer", CommandSwitch::kRegServer},
      {"/regserver", CommandSwitch::kRegServer},
      {"-UNREGSERVER", CommandSwitch::kUnregServer},
      {"/UnregServer", CommandSwitch::kUnregServer},
      {"-Service", CommandSwitch::kService},
      {"/sErViCe", CommandSwitch::kService},
      {"", CommandSwitch::kNone},
      {"Service", CommandSwitch::kNone},         // no switch character
      {"-Service extra", CommandSwitch::kNone},  // further text after the switch
      {"-RegServerX", CommandSwitch::kNone},
      {"-Reg Server", CommandSwitch::kNone},
      {"foo -Service", CommandSwitch::kService},  // scanning goes on to the next "-"
      {"--client-group=staff -Service", CommandSwitch::kService},
      {"-x/RegServer", CommandSwitch::kRegServer},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(ParseCommandSwitch(line), expected) << '"' << line << '"';
  }
}

TEST(CommandLineTest, ArgumentsAreJoinedWithSingleBlanks) {
  EXPECT_EQ(JoinArguments({"-Service", "x"}), "-Service x");
  // Joining puts "x" after the switch on the same line, so the joined line no longer parses as a
  // switch.
  EXPECT_EQ(ParseCommandSwitch(JoinArguments({"-Service", "x"})), CommandSwitch::kNone);
  EXPECT_EQ(JoinArguments({}), "");
}

TEST(CommandLineTest, OptionsMayStandOnEitherSideOfTheSwitch) {
  using Args = std::vector<std::string>;
  // SwitchOfArguments, unlike the joined line, lets a client-group option stand before or after
  // the switch without spoiling it. Any other extra argument still does, and the option alone is
  // no switch.
  const std::pair<Args, CommandSwitch> cases[] = {
      {{"-Service", "--client-group=x"}, CommandSwitch::kService},
      {{"--client-group=x", "-Service"}, CommandSwitch::kService},
      {{"/RegServer", "--client-group=x"}, CommandSwitch::kRegServer},
      {{"-Service", "extra"}, CommandSwitch::kNone},  // other text still spoils the switch
      {{"--client-group=x"}, CommandSwitch::kNone},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(SwitchOfArguments(args), expected) << JoinArguments(args);
  }
}

TEST(CommandLineTest, ClientGroupOptionAndValidation) {
  // The option's value is the text after "--client-group=". When no argument carries that prefix,
  // the result is nullopt.
  EXPECT_EQ(ClientGroupOption({"--client-group=staff", "-Service"}), "staff");
  EXPECT_EQ(ClientGroupOption({"-Service"}), std::nullopt);
  for (const char* good : {"scanner", "_grp", "lp-users", "g1"}) {
    EXPECT_TRUE(IsValidGroupName(good)) << good;
  }
  // Each of these would change the bus policy file's meaning or is no group name.
  for (const char* bad : {"", "a\"/><allow own=\"*\"", "Staff", "1abc", "x-", "a b",
                          "abcdefghijklmnopqrstuvwxyz0123456"}) {
    // The cases show the accepted form: a lowercase letter or underscore first, then lowercase
    // letters, digits or hyphens. A name may not end in a hyphen, and the 33-character case is too
    // long.
    EXPECT_FALSE(IsValidGroupName(bad)) << bad;
  }
}

TEST(CommandLineTest, TemplatesGetExecutableAndGroup) {
  RegistrationOptions options{"/opt/v/ov_vidora_service", "staff"};
  // Every occurrence of @EXECUTABLE@ is replaced, not only the first.
  EXPECT_EQ(FillTemplate("Exec=@EXECUTABLE@ @EXECUTABLE@ g=@CLIENT_GROUP@", options),
            "Exec=/opt/v/ov_vidora_service /opt/v/ov_vidora_service g=staff");
}

}  // namespace
}  // namespace service
