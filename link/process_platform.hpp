// What a program's process needs of the platform beside its connection:
// its standard streams made safe and what can be asked of them. The
// link's platform files (link_posix.cpp, link_winsock.cpp) provide it,
// since only they hold platform code; console/ builds the programs' process
// module on it, and no program includes this header.
#pragma once

#include <cstdint>

namespace process_platform {

// Makes the process safe to open the link in. Standard input, output and
// error are open afterwards (on the null device for any that was closed),
// so that the broker's socket can never take one of their numbers and
// receive the program's text; and a write to a pipe whose reader has gone
// fails with an error instead of ending the process.
void prepare();

// True when the process started without a standard output: on POSIX,
// descriptor 1 was closed and prepare opened it on the null device.
bool output_was_closed();

// Waits at most `wait_ms` milliseconds for standard output to take more
// bytes; true when it will. For a non-blocking standard output that was
// full.
bool output_writable_within(std::int32_t wait_ms);

// True when standard error is the systemd journal's stream: JOURNAL_STREAM
// then holds standard error's device and inode ("device:inode" in
// decimal), as systemd sets it for a service. Anywhere else (a terminal, a
// pipe, a file, a stream that a journaled parent left to a child with
// another standard error, and all of Windows) false.
bool error_is_journal();

} // namespace process_platform
