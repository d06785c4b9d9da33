// The `doctor` command: one screen that says whether this machine can run the
// pipeline (hardware tier, ffmpeg/ffprobe, encoders, caption libraries, the
// speech sidecar, the model server's program and model files, project
// folders, clips waiting). It only looks; it changes nothing, and missing
// pieces are reported, not failed on.
#pragma once

#include <iosfwd>
#include <string>

#include "util.h"

namespace doctor {

// Prints the report on standard output. Fails only when the configuration
// cannot be loaded (before any output) or an existing input folder cannot be
// listed (after every section).
Status run_doctor(const fs::path& root);
Status run_doctor(const fs::path& root, std::ostream& out);

// Runs `program -version` and prints its check line: the first line of its
// output on success, "not found on PATH" for any launch failure or error exit.
void check_tool_version(const std::string& program);
void check_tool_version(const std::string& program, std::ostream& out);

// "  [ok  ] label: detail", "  [MISS] label", ...: the one layout of a check.
// Label and detail come from outside (paths, tool output) and are made
// printable so they can never start a line of their own.
std::string check_line(bool ok, std::string_view label, std::string_view detail);

}  // namespace doctor
