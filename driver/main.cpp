// quillon-driver: the communication driver that gateways attach to.
//
//   quillon-driver --config FILE     host the accounts of FILE
//   quillon-driver --console SOCKET  talk to one account's socket by hand
//   quillon-driver --fingerprint FILE SECTION       print an account's fingerprint
//   quillon-driver --trust FILE SECTION CONTACT     trust a contact's new key

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "driver/KeyTool.h"
#include "driver/hub/DriverConfig.h"
#include "driver/hub/DriverConsole.h"
#include "driver/hub/DriverServer.h"
#include "driver/seal/EndToEndSealFactory.h"
#include "driver/seal/Identity.h"
#include "driver/seal/SealedBlocks.h"
#include "driver/xmpp/XmppLink.h"
#include "platform/PollEventLoop.h"

namespace {

// The reload flag is checked after each turn, so this bounds how long a reload waits when nothing
// else wakes the loop.
constexpr int kIdleWaitMs = 1000;  // longest wait of one loop turn

// The configuration file pins contacts' keys by the fingerprint the seal
// prints; the two rooms agree on its shape here, where both are seen.
static_assert(DriverConfig::kFingerprintGroups == Identity::kFingerprintGroups &&
              DriverConfig::kFingerprintGroupDigits == Identity::kFingerprintGroupDigits);

// Points at runDriver's loop only while it exists, so the stop handler can wake it. It is null at
// other times.
platform::PollEventLoop* gLoop = nullptr;
// Written by the signal handlers and read and cleared by runDriver's loop.
volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gReload = 0;

// Besides setting the flag, it stops the loop's current wait, so shutdown does not wait out
// kIdleWaitMs.
void onStopSignal(int) {
    gStop = 1;
    if (gLoop != nullptr) {
        gLoop->stop();  // wakes the loop's poll
    }
}

// Only sets the flag. The file is re-read on the loop thread after the current turn.
void onReloadSignal(int) {
    gReload = 1;
}

// sa_flags stays zero and the mask is empty, so no other signal is blocked while the handler runs.
void installHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

// Goes to stdout for --help (exit 0) and to stderr for a bad command line (exit 2).
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: quillon-driver --config FILE\n"
                 "       quillon-driver --console SOCKET\n"
                 "       quillon-driver --fingerprint FILE SECTION\n"
                 "       quillon-driver --trust FILE SECTION CONTACT\n"
                 "\n"
                 "--config FILE     host every account of FILE (one [handle] section each,\n"
                 "                  keys socket, contacts, status, authorize, authorizedelay;\n"
                 "                  an XMPP account adds jid, password or password_file,\n"
                 "                  server, port, cafile; identity, trust for sealed streams;\n"
                 "                  contacts = jid#fingerprint to require a contact's key);\n"
                 "                  SIGHUP re-reads FILE, SIGINT/SIGTERM stop the driver\n"
                 "--console SOCKET  attach to an account's socket, send each input line as a\n"
                 "                  command, print \"ATTACH n\" and \"-> reply\" lines; asks\n"
                 "                  GET APPLICATION x PATH u:n for each newly listed stream,\n"
                 "                  so \"-> APPLICATION x PATH u:n <path>\" names which way it goes\n"
                 "--fingerprint FILE SECTION\n"
                 "                  print the fingerprint of the account's identity key (made\n"
                 "                  now if the account has none), to compare with a contact's\n"
                 "--trust FILE SECTION CONTACT\n"
                 "                  trust the new identity key CONTACT offered and was refused\n");
}

// The account's part of the configuration that its seals are made from.
EndToEndSealFactory::AccountFiles sealFiles(const DriverAccountConfig& account) {
    // The account's handle serves as its bare JID for the seals.
    return {account.settings.handle, account.identityPath, account.trustPath,
            account.expectedFingerprints};
}

using Links = std::map<std::string, std::unique_ptr<XmppLink>>;

// Starts the XMPP link of every XMPP account the hub has and no link serves
// yet, and ends the links of accounts the hub no longer has.
void syncLinks(Links& links, const DriverConfig& config, platform::EventLoop& loop,
               DriverHub& hub, StreamSealFactory& seals) {
    // erase returns the next iterator, so removal keeps the walk valid. Destroying a link ends it.
    for (auto it = links.begin(); it != links.end();) {
        it = hub.hasAccount(it->first) ? std::next(it) : links.erase(it);
    }
    for (const DriverAccountConfig& account : config.accounts) {
        const std::string& jid = account.xmpp.jid;
        // Skips non-XMPP accounts, ones already linked and ones the hub does not hold.
        if (!account.xmpp.enabled || links.count(jid) != 0 || !hub.hasAccount(jid)) {
            continue;
        }
        // The JID is captured by value, so log lines keep their label after config is gone.
        auto log = [jid](const std::string& line) {
            std::fprintf(stderr, "quillon-driver: %s: %s\n", jid.c_str(), line.c_str());
        };
        auto link = std::make_unique<XmppLink>(loop, hub, seals, account, log);
        link->start();
        links.emplace(jid, std::move(link));
    }
}

// Returns 1 if the file does not load or an account cannot be set up, otherwise 0 after a stop
// signal.
int runDriver(const std::string& path) {
    DriverConfig config;
    std::string error;
    if (!config.load(path, error)) {
        std::fprintf(stderr, "quillon-driver: %s\n", error.c_str());
        return 1;
    }
    platform::PollEventLoop loop;
    gLoop = &loop;
    int code = 0;
    {
        // Server, seals and links live in this scope, so they are gone before gLoop is cleared.
        DriverServer server(loop);
        // Streams between drivers are sealed end to end; there is no way
        // to turn that off.
        EndToEndSealFactory seals(
            [](const std::string& line) { std::fprintf(stderr, "quillon-driver: %s\n", line.c_str()); });
        Links links;
        // The first failing account stops setup with code 1, yet shutdown below still runs and
        // removes the sockets already made.
        for (const DriverAccountConfig& account : config.accounts) {
            if (!server.addAccount(account, error) ||
                (account.xmpp.enabled &&
                 !seals.addAccount(sealFiles(account),
                                   KeyTool::trustCommand(path, account.section), error))) {
                std::fprintf(stderr, "quillon-driver: %s\n", error.c_str());
                code = 1;
                break;
            }
        }
        if (code == 0) {
            syncLinks(links, config, loop, server.getHub(), seals);
            // The warning is printed only when some XMPP link exists, since only those carry
            // streams.
            if (!links.empty() && !SealedBlocks::sealsPayloads()) {
                std::fprintf(stderr,
                             "quillon-driver: TEST BUILD: stream payloads travel UNSEALED through "
                             "the XMPP servers\n");
            }
            // Handlers are installed after setup. Until then these signals keep their default
            // action, which ends the process.
            installHandler(SIGINT, onStopSignal);
            installHandler(SIGTERM, onStopSignal);
            installHandler(SIGHUP, onReloadSignal);
            while (gStop == 0) {
                loop.runOnce(kIdleWaitMs);
                if (gReload != 0) {
                    gReload = 0;
                    DriverConfig changed;
                    // A file that fails to load leaves the running configuration untouched.
                    if (changed.load(path, error)) {
                        // The server is updated first, so the hub holds the new account set before
                        // seals are refreshed and syncLinks starts or drops links by it.
                        server.reload(changed);
                        for (const DriverAccountConfig& account : changed.accounts) {
                            // A failing account is only logged here, and the other accounts still
                            // reload.
                            if (account.xmpp.enabled &&
                                !seals.addAccount(sealFiles(account),
                                                  KeyTool::trustCommand(path, account.section),
                                                  error)) {
                                std::fprintf(stderr, "quillon-driver: reload: %s\n",
                                             error.c_str());
                            }
                        }
                        syncLinks(links, changed, loop, server.getHub(), seals);
                    } else {
                        std::fprintf(stderr, "quillon-driver: reload: %s\n", error.c_str());
                    }
                }
            }
            std::fprintf(stderr, "quillon-driver: stopping\n");
        }
        // Runs on both paths, including a failed setup, so sockets and lock files are removed.
        server.shutdown();
        links.clear();
    }
    // Cleared while the loop still exists, so a late stop signal does not reach it once it is
    // destroyed.
    gLoop = nullptr;
    return code;
}

}  // namespace

// SIGPIPE is ignored, so writing to a socket whose peer has left returns an error instead of
// ending the process.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Each mode needs its exact argument count. Any other shape prints usage to stderr and exits
    // with 2.
    if (argc == 3 && std::strcmp(argv[1], "--config") == 0) {
        return runDriver(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--console") == 0) {
        DriverConsole console(STDIN_FILENO, stdout, stderr);
        return console.run(argv[2]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--fingerprint") == 0) {
        return KeyTool::printFingerprint(argv[2], argv[3], stdout, stderr);
    }
    if (argc == 5 && std::strcmp(argv[1], "--trust") == 0) {
        return KeyTool::trust(argv[2], argv[3], argv[4], stdout, stderr);
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    usage(stderr);
    return 2;
}
