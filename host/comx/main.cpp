// The comx tool: drives the COMX driver on the emulated machine.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/comx/demo.h"

namespace {

int Usage(FILE* out) {
    std::fprintf(out,
                 "usage: comx demo [--hive FILE] [--windows-version X.Y]\n"
                 "\n"
                 "  demo   boot the emulated machine, load the driver and show its parameters as\n"
                 "         read and written back, its dispatch table and the system generation\n"
                 "\n"
                 "  --hive FILE            keep the machine's registry in FILE (loaded when it\n"
                 "                         exists, saved at the end)\n"
                 "  --windows-version X.Y  the Windows version of a fresh registry (default 5.1)\n");
    return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage(stderr);
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") return Usage(stdout);
    if (command != "demo") {
        std::fprintf(stderr, "comx: unknown command '%s'\n", command.c_str());
        return Usage(stderr);
    }
    DemoOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--hive" || arg == "--windows-version") && i + 1 < argc) {
            (arg == "--hive" ? options.hiveFile : options.windowsVersion) = argv[++i];
        } else {
            std::fprintf(stderr, "comx: unknown or incomplete option '%s'\n", arg.c_str());
            return Usage(stderr);
        }
    }
    return RunDemo(options);
}
