// The one dispatcher for skftool's families of subcommands.
#include "tools/skftool/subcommand.h"

#include <algorithm>

namespace korvex::skftool {

namespace {

// Turns a table of subcommands into both behaviour and help. RunFamily matches the first word
// against names and aliases, parses the remaining words by that entry's rules, and calls its run
// function once the options have parsed and the required ones are present. PrintFamilyHelp walks
// the same table, so the usage block and the aligned list follow the order of its entries. Hidden
// entries still run, but are left out of the names offered.
const Subcommand* Find(const SubcommandFamily& family, const std::string& word) {
  for (const Subcommand& s : family.subcommands)
    if (word == s.name || std::find(s.aliases.begin(), s.aliases.end(), word) != s.aliases.end()) return &s;
  return nullptr;
}

// "list, create or delete": the subcommands a user is offered.
std::string Offered(const SubcommandFamily& family) {
  std::vector<std::string> names;
  for (const Subcommand& s : family.subcommands)
    if (!s.hidden) names.push_back(s.name);
  std::string text;
  // Testing i == 0 first keeps a lone name free of " or ", although it is also the last one.
  for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text;
}

}  // namespace

int RunFamily(const SubcommandFamily& family, const Args& args) {
  const std::string prefix = std::string("skftool ") + family.name + ": ";
  if (args.empty()) {
    Err(prefix + "give a subcommand: " + Offered(family));
    return 2;
  }
  const Subcommand* sub = Find(family, args[0]);
  if (sub == nullptr) {
    Err(prefix + "unknown subcommand '" + args[0] + "'");
    return 2;
  }
  Call call;
  call.sub = sub->name;
  call.command = std::string(family.name) + " " + sub->name;
  // The order matters: Require looks at what Parse has stored, and the run function relies on both
  // having succeeded.
  if (!call.options.Parse(call.command, Args(args.begin() + 1, args.end()), sub->valued, sub->flags, sub->optionAliases,
                          sub->operands) ||
      !call.options.Require(sub->required))
    return 2;
  return sub->run(call);
}

void PrintFamilyHelp(const SubcommandFamily& family) {
  bool first = true;
  for (const Subcommand& s : family.subcommands)
    for (const std::string& line : s.usage) {
      Out((first ? "usage: " : "       ") + line);
      first = false;
    }
  for (const std::string& line : family.about) Out(line);
  if (family.listSubcommands) {
    size_t width = 0;
    for (const Subcommand& s : family.subcommands)
      if (!s.hidden) width = std::max(width, std::string(s.name).size());
    Out("");
    for (const Subcommand& s : family.subcommands) {
      if (s.hidden) continue;
      const std::string summary = s.summary;
      // Pads to the longest offered name: if that has 6 letters, "list" gets 4 spaces, and its
      // summary starts after 10 characters, the same width + 4 that continuation lines are
      // indented by.
      std::string head = "  " + std::string(s.name) + std::string(width - std::string(s.name).size() + 2, ' ');
      for (size_t at = 0;;) {
        const size_t end = summary.find('\n', at);
        Out(head + summary.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        head.assign(width + 4, ' ');
        at = end + 1;
      }
    }
  }
  for (const std::string& line : family.closing) Out(line);
}

}  // namespace korvex::skftool
