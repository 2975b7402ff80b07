/*
 * Keeps, per bare JID, a shared identity key and a trust store, and builds from them the seal of
 * each new stream. addAccount loads or makes the identity once per JID and replaces the trust
 * store on every call. create hands each seal shared pointers to both, so streams outlive a
 * reload. announcedFeatures publishes the public key as one prefixed feature. contactUsable reads
 * that feature back from a contact and asks the trust store about it.
 */
#include "driver/seal/EndToEndSealFactory.h"

#include "driver/seal/EndToEndSeal.h"

EndToEndSealFactory::EndToEndSealFactory(std::function<void(const std::string&)> log)
    : log(std::move(log)) {}

bool EndToEndSealFactory::addAccount(const AccountFiles& config, const std::string& trustCommand,
                                     std::string& error) {
    const std::string& jid = config.jid;
    Account account;
    // On a reload the identity is reused, while a fresh trust store is made from the new expected
    // fingerprints. Seals made earlier keep the old store through their shared pointers.
    if (const auto known = accounts.find(jid); known != accounts.end()) {
        account.identity = known->second.identity;  // the key does not change while running
    } else {
        auto identity = std::make_shared<Identity>();
        bool created = false;
        // On failure the map is left as it was and error comes from Identity.
        if (!Identity::loadOrCreate(config.identityPath, *identity, created, error)) {
            return false;
        }
        log(jid + ": " + (created ? "made a new identity key in " : "identity key from ") +
            config.identityPath + ", fingerprint " + identity->fingerprint());
        account.identity = std::move(identity);
    }
    account.trust = std::make_shared<TrustStore>(config.trustPath, jid,
                                                 config.expectedFingerprints, trustCommand);
    // Lines from the trust store go out through the factory's log.
    account.trust->setLogSink([this](const std::string& line) { log(line); });
    accounts[jid] = std::move(account);
    return true;
}

std::string EndToEndSealFactory::fingerprint(const std::string& jid) const {
    const auto it = accounts.find(jid);
    return it == accounts.end() ? std::string() : it->second.identity->fingerprint();
}

// Returns null for an account the factory does not have or whose identity is not valid.
std::unique_ptr<StreamSeal> EndToEndSealFactory::create(const StreamSealContext& context) {
    const auto it = accounts.find(context.localJid);
    if (it == accounts.end() || !it->second.identity->valid()) {
        return nullptr;
    }
    const std::shared_ptr<const Identity> identity = it->second.identity;
    const std::shared_ptr<TrustStore> trust = it->second.trust;
    const std::string peer = context.peerJid;
    // The lambda holds its own trust pointer and peer JID. Any verdict other than kRefused lets
    // the key through.
    auto check = [trust, peer](const Identity::PublicKey& key) {
        return trust->check(peer, key) != TrustStore::Verdict::kRefused;
    };
    // The identity pointer doubles as keepAlive, so the key object lives as long as the seal that
    // refers to it.
    return std::make_unique<EndToEndSeal>(identity, *identity, context, check);
}

// An empty list means this account publishes no key, so contacts treat it as not speaking sealed
// streams.
std::vector<std::string> EndToEndSealFactory::announcedFeatures(const std::string& localJid) {
    const auto it = accounts.find(localJid);
    if (it == accounts.end() || !it->second.identity->valid()) {
        return {};
    }
    return {kIdentityFeaturePrefix + Identity::encodeKey(it->second.identity->publicKey())};
}

bool EndToEndSealFactory::contactUsable(const std::string& localJid, const std::string& peerJid,
                                        const std::vector<std::string>& features) {
    const auto it = accounts.find(localJid);
    if (it == accounts.end()) {
        return false;
    }
    const std::string prefix = kIdentityFeaturePrefix;
    const std::string* published = nullptr;
    // Exactly one prefixed feature is required. Zero, or a second one (for example two different
    // keys), leaves published null.
    for (const std::string& feature : features) {
        if (feature.compare(0, prefix.size(), prefix) == 0) {
            if (published != nullptr) {
                published = nullptr;  // two keys: neither is the contact's
                break;
            }
            published = &feature;
        }
    }
    Identity::PublicKey key{};
    if (published == nullptr || !Identity::decodeKey(published->substr(prefix.size()), key)) {
        // The set's insert reports a pair only the first time, so each account and contact pair is
        // logged once per process.
        if (loggedStrangers.insert({localJid, peerJid}).second) {
            log(localJid + ": contact " + peerJid +
                " publishes no single identity key: its driver does not speak sealed streams, "
                "no stream is offered to it");
        }
        return false;
    }
    // The same verdict rule as create, so a contact is offered a stream only if its key would pass
    // the handshake.
    return it->second.trust->check(peerJid, key) != TrustStore::Verdict::kRefused;
}
