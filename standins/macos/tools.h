// The tools of the stand-in system. Each takes its arguments (without the program name)
// and returns the process exit status; output goes straight to stdout and stderr.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "faults.h"

namespace standin {

struct Context {
  std::filesystem::path root;   // the stand-in root
  std::filesystem::path state;  // <root>/var/standin
};

using Args = std::span<const std::string>;

int networksetup_main(const Context& ctx, Args args);
FaultKey networksetup_fault_key(const Context& ctx, Args args);

int osascript_main(const Context& ctx, Args args);
FaultKey osascript_fault_key(const Context& ctx, Args args);
// What osascript prints on stderr when the user cancels a prompt of this script.
std::string osascript_cancel_text(Args args);

int launchctl_main(const Context& ctx, Args args);
FaultKey launchctl_fault_key(const Context& ctx, Args args);

int pmset_main(const Context& ctx, Args args);
FaultKey pmset_fault_key(const Context& ctx, Args args);

int caffeinate_main(const Context& ctx, Args args);
int scutil_main(const Context& ctx, Args args);
FaultKey scutil_fault_key(const Context& ctx, Args args);
int open_main(const Context& ctx, Args args);
int touch_main(const Context& ctx, Args args);
int zsh_main(const Context& ctx, Args args);
int defaults_main(const Context& ctx, Args args);
int sips_main(const Context& ctx, Args args);
int qlmanage_main(const Context& ctx, Args args);

// First argument as the verb, nothing as the service.
FaultKey first_arg_fault_key(const Context& ctx, Args args);

// Prints "standin <tool>: <message>" on stderr and returns the stand-in's own failure
// status (70, EX_SOFTWARE), kept apart from the statuses the real tools give.
int internal_error(std::string_view tool, std::string_view message);

}  // namespace standin
