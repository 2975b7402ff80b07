// quillon-host: the gateway without a window. One account, one mode, from a
// settings file; runs the models on the poll loop until SIGINT or SIGTERM.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/QuillonHost.h"
#include "platform/PollEventLoop.h"
#include "platform/ProcessFlags.h"
#include "platform/Trace.h"
#include "skype/XR_WINDOW.h"
#include "support/CPropaty.h"
#include "tcp/TlsContexts.h"

namespace {

// Set only while the loop exists, so a signal before or after that stops nothing.
platform::PollEventLoop* gLoop = nullptr;

// Signal handler: it only asks the loop to stop; the host's shutdown runs after loop.run returns.
void onSignal(int) {
    if (gLoop != nullptr) {
        gLoop->stop();
    }
}

void usage(FILE* out) {
    std::fprintf(
        out,
        "usage: quillon-host [-D583] [-NOLOCALONLY] [--settings PATH] [--driver SOCKET]\n"
        "                    [--connect USER] [--tls-fingerprint]\n"
        "  -D583            traces to standard output (else they go to /dev/null)\n"
        "  -NOLOCALONLY     the Client's control port listens on every interface\n"
        "  --settings PATH  the directory holding %s, or that file itself\n"
        "                   (default: the program's directory)\n"
        "  --driver SOCKET  the driver account's socket (default: $QUILLON_DRIVER or the\n"
        "                   per-user default)\n"
        "  --tls-fingerprint  print the TLS certificate's file, SHA-256 fingerprint and\n"
        "                   public-key pin (made beside the settings if missing), and end\n"
        "  --connect USER   the contact to select; in Client mode also open the gate to\n"
        "                   it automatically (default: [CLIENT] AUTOCONNECTUSER, with\n"
        "                   AUTOCONNECT=1 for the automatic gate)\n"
        "Settings read: [SYSTEM] APPMODE (1 Client, 0 Server), ENABLEUSER; [CLIENT]\n"
        "AUTOCONNECT, AUTOCONNECTUSER, LISTENPORT; [SERVER] HOST, PORT; [TLS] CERT, KEY,\n"
        "VERIFYSERVER, CAFILE (FTP over TLS on the local legs).\n"
        "Progress lines go to standard error; SIGINT or SIGTERM stops it.\n",
        CPropaty::kIniName);
}

// "/opt/q/bin/prog" gives "/opt/q/bin", "/prog" gives "/", and a bare "prog" gives ".", the
// current directory.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the settings' directory current, as start-up does with the program's
// directory: the settings object reads QuillonForFTP.ini from there.
bool enterSettingsDirectory(const std::string& path, const char* program) {
    std::string directory;
    struct stat info {};
    // With no --settings the directory comes from argv[0], which names a directory only when the
    // program was started by a path; a bare name gives ".".
    if (path.empty()) {
        directory = directoryOf(program);
    } else if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        directory = path;
    } else {
        const size_t slash = path.rfind('/');
        const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        if (file != CPropaty::kIniName) {
            std::fprintf(stderr, "quillon-host: the settings file must be named %s: %s\n",
                         CPropaty::kIniName, path.c_str());
            return false;
        }
        directory = directoryOf(path);
    }
    // chdir moves the whole process, so every later relative path, the settings file read by name
    // included, resolves from here.
    if (::chdir(directory.c_str()) != 0) {
        std::fprintf(stderr, "quillon-host: cannot enter %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool debug = false;
    bool localOnly = true;
    std::string settingsPath;
    std::string driverPath;
    std::string contact;
    bool contactGiven = false;
    bool tlsFingerprint = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last falls through to the unknown-option error
        // and does not read past argv.
        const bool hasValue = i + 1 < argc;
        if (arg == "-D583") {
            debug = true;
        } else if (arg == "-NOLOCALONLY") {
            localOnly = false;
        } else if (arg == "--settings" && hasValue) {
            settingsPath = argv[++i];
        } else if (arg == "--driver" && hasValue) {
            driverPath = argv[++i];
        } else if (arg == "--connect" && hasValue) {
            contact = argv[++i];
            contactGiven = true;
        } else if (arg == "--tls-fingerprint") {
            tlsFingerprint = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "quillon-host: unknown or incomplete option: %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    // The fingerprint report comes before tracing, the redirection of standard output and the
    // loop, and it ends the program: 0 when the report was made, 1 when not, 2 for a bad settings
    // path.
    if (tlsFingerprint) {
        if (!enterSettingsDirectory(settingsPath, argv[0])) {
            return 2;
        }
        std::string report;
        const int ok = TlsContexts::fingerprintReport(CPropaty::kIniName, report);
        std::fputs(report.c_str(), ok != 0 ? stdout : stderr);
        return ok != 0 ? 0 : 1;
    }
    platform::setDebugMode(debug);
    platform::setLocalOnly(localOnly);
    // Without -D583 standard output goes to /dev/null, where the traces end up; progress lines use
    // standard error and stay visible. If the reopen fails the program ends with 1.
    if (!debug && std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    if (debug) {
        platform::trace("********** Start VantryOne DEBUG MODE  *******\n");
    }
    if (!enterSettingsDirectory(settingsPath, argv[0])) {
        return 2;
    }
    // --driver overrides any QUILLON_DRIVER already in the environment; the last argument 1 means
    // overwrite.
    if (!driverPath.empty()) {
        ::setenv("QUILLON_DRIVER", driverPath.c_str(), 1);
    }

    platform::PollEventLoop loop;
    gLoop = &loop;
    platform::setGuiLoop(&loop);
    // A quit request from the window layer stops the same loop as the signals do.
    XR_WINDOW::setQuitHandler([&loop](int) { loop.stop(); });
    // No SA_RESTART is set, so a system call interrupted by these signals returns EINTR. SIGPIPE
    // is ignored so that a write to a closed socket fails with an error and does not end the
    // process.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int status = 0;
    {
        // The inner block destroys host and settings while gLoop and the GUI loop are still set;
        // both are cleared only afterwards.
        CPropaty settings;
        settings.loadIni();
        if (!contactGiven) {
            contact = settings.getAutoConnectUser();
        }
        // An explicit --connect always opens the gate automatically; without it only AUTOCONNECT=1
        // does, and the contact comes from AUTOCONNECTUSER.
        const bool autoConnect = contactGiven || settings.getAutoConnect() == 1;
        QuillonHost host(settings, contact, autoConnect);
        // start, run, then stop: run returns only after loop.stop, from a signal or the quit
        // handler, and host.stop runs before the block destroys host.
        host.start();
        loop.run();
        host.stop();
    }
    platform::setGuiLoop(nullptr);
    gLoop = nullptr;
    return status;
}
