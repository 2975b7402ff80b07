/*
 * Implements the driver's two key commands: printing an account's identity fingerprint and
 * trusting a contact's offered key. Both load the configuration and find the account by section.
 * Each returns 0 on success, or 1 after writing a message to err; output meant for the user goes
 * to out.
 */
#include "driver/KeyTool.h"

#include "driver/hub/DriverConfig.h"
#include "driver/seal/Identity.h"
#include "driver/seal/TrustStore.h"

namespace {

// Writes the error itself, so callers need only return 1 on nullptr.
const DriverAccountConfig* findAccount(const DriverConfig& config, const std::string& configPath,
                                       const std::string& section, FILE* err) {
    const DriverAccountConfig* account = config.find(section);
    if (account == nullptr) {
        std::fprintf(err, "quillon-driver: %s: no account [%s]\n", configPath.c_str(),
                     section.c_str());
    }
    return account;
}

}  // namespace

std::string KeyTool::trustCommand(const std::string& configPath, const std::string& section) {
    // For example, "a.conf" and "main" give "quillon-driver --trust a.conf main".
    return "quillon-driver --trust " + configPath + " " + section;
}

int KeyTool::printFingerprint(const std::string& configPath, const std::string& section,
                              FILE* out, FILE* err) {
    DriverConfig config;
    std::string error;
    if (!config.load(configPath, error)) {
        std::fprintf(err, "quillon-driver: %s\n", error.c_str());
        return 1;
    }
    const DriverAccountConfig* account = findAccount(config, configPath, section, err);
    if (account == nullptr) {
        return 1;
    }
    Identity identity;
    bool created = false;
    // loadOrCreate may make a new identity. created reports that on err, so out carries only the
    // fingerprint line.
    if (!Identity::loadOrCreate(account->identityPath, identity, created, error)) {
        std::fprintf(err, "quillon-driver: account %s: %s\n", account->settings.handle.c_str(),
                     error.c_str());
        return 1;
    }
    if (created) {
        std::fprintf(err, "quillon-driver: account %s: made a new identity key in %s\n",
                     account->settings.handle.c_str(), account->identityPath.c_str());
    }
    std::fprintf(out, "%s\n", identity.fingerprint().c_str());
    return 0;
}

int KeyTool::trust(const std::string& configPath, const std::string& section,
                   const std::string& contact, FILE* out, FILE* err) {
    DriverConfig config;
    std::string error;
    if (!config.load(configPath, error)) {
        std::fprintf(err, "quillon-driver: %s\n", error.c_str());
        return 1;
    }
    const DriverAccountConfig* account = findAccount(config, configPath, section, err);
    if (account == nullptr) {
        return 1;
    }
    std::string message;
    // trustOffered checks against the account's expected fingerprints and fills message in both
    // outcomes. The message goes to err on failure and to out on success.
    if (!TrustStore::trustOffered(account->trustPath, contact, account->expectedFingerprints,
                                  message)) {
        std::fprintf(err, "quillon-driver: account %s: %s\n", account->settings.handle.c_str(),
                     message.c_str());
        return 1;
    }
    std::fprintf(out, "account %s: %s\n", account->settings.handle.c_str(), message.c_str());
    return 0;
}
