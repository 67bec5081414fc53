// Families of subcommands ("app list", "pin verify"...) described as tables: each entry says
// what a subcommand is called, what it accepts and requires, what it runs and how its usage
// reads, so that parsing, help and usage errors are answered in one place for every family.
#pragma once

#include <string>
#include <vector>

#include "tools/skftool/skf_session.h"

namespace korvex::skftool {

// One parsed invocation of a subcommand, handed to its run function.
struct Call {
  std::string command;  // "pin info": the family and the subcommand's own name, for messages
  std::string sub;      // the subcommand's own name, also when it was called by an alias
  Options options;      // parsed, with the table's required options present
};

struct Subcommand {
  const char* name;
  std::vector<std::string> aliases;  // other words that call it (older spellings)
  // What it does; families that list their subcommands in their help print it there
  // (lines after the first separated by '\n').
  const char* summary;
  std::set<std::string> valued;  // options that take a value
  std::set<std::string> flags;   // options that stand alone
  std::vector<std::string> required;
  int (*run)(const Call& call);
  // Its lines of the family's usage block, without the "usage: " indent; a subcommand that
  // shares a line with the one before it ("verify|change") has none of its own.
  std::vector<std::string> usage;
  Aliases optionAliases = {};  // older spellings of options
  size_t operands = 0;         // words that are not options (a key file) it takes, at most
  bool hidden = false;         // accepted, but not offered in the list of subcommands
};

struct SubcommandFamily {
  const char* name;
  std::vector<Subcommand> subcommands;
  std::vector<std::string> about;         // the help's text after the usage block
  bool listSubcommands = false;           // the help lists each subcommand with its summary
  std::vector<std::string> closing = {};  // help text after that list
};

// Runs the subcommand `args` name with the rest of `args`: 0, 1, or 2 for a usage error (the
// caller then prints the family's usage block).
int RunFamily(const SubcommandFamily& family, const Args& args);

// The family's help: its usage block, what it says about itself, its subcommands.
void PrintFamilyHelp(const SubcommandFamily& family);

}  // namespace korvex::skftool
