/*
 * Reads the driver's INI configuration into one DriverAccountConfig per section, in file order.
 * load reads the file and derives the base directory that parse uses to resolve relative paths.
 * parse walks the section headers itself and, for each section, checks the socket, contacts,
 * identity and trust paths, status and authorization; a section with a jid key is also checked as
 * an XMPP account by parseXmpp. The first failure stops parsing with a message naming the section
 * and key. accounts is cleared first and each account is added only once its section passes, so
 * after a failure it holds just the sections before the failing one.
 */
#include "driver/hub/DriverConfig.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/ProfileFile.h"
#include "support/digitGroups.h"

namespace {

// Strips leading and trailing whitespace; an all-blank view gives an empty string because begin
// and end meet.
std::string trimmed(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// Section names in the order the file has them (the first of duplicates).
std::vector<std::string> sectionNames(std::string_view text) {
    std::vector<std::string> names;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = trimmed(line);
        // A line counts as a header only if, after trimming, it starts with '[' and ends with ']'.
        // The name inside is trimmed again, so "[ bob ]" gives "bob". Every header line adds a
        // name, repeats included, and parse reports a repeat as an error.
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            names.push_back(trimmed(std::string_view(t).substr(1, t.size() - 2)));
        }
    }
    return names;
}

// Splits "bob, carol#12345-…" into handles and the fingerprints some of them
// carry. Fails (naming the contact) for a fingerprint that is not one, or
// two different fingerprints for one contact.
bool splitContacts(const std::string& text, std::vector<std::string>& out,
                   std::map<std::string, std::string>& fingerprints, std::string& error) {
    std::string item;
    std::istringstream in(text);
    // Items are split on commas and trimmed. An item left empty, as in "bob,,carol", is skipped,
    // and a handle already in out is not added twice.
    while (std::getline(in, item, ',')) {
        std::string t = trimmed(item);
        const size_t hash = t.find('#');
        if (hash != std::string::npos) {
            // For "bob#…" the contact is the trimmed text before '#', and parseDigitGroups turns
            // the text after it into the canonical fingerprint stored for that contact; out then
            // receives just "bob".
            std::string canonical;
            const std::string contact = trimmed(std::string_view(t).substr(0, hash));
            if (!parseDigitGroups(std::string_view(t).substr(hash + 1),
                                  DriverConfig::kFingerprintGroups,
                                  DriverConfig::kFingerprintGroupDigits, canonical)) {
                error = "contact " + contact + ": the fingerprint after '#' must be " +
                        std::to_string(DriverConfig::kFingerprintDigits) + " digits";
                return false;
            }
            // Giving a contact the same fingerprint again is accepted; only a different one fails.
            // fingerprints may already hold entries from earlier calls that share the map, so this
            // also catches conflicts across those calls.
            const auto known = fingerprints.find(contact);
            if (known != fingerprints.end() && known->second != canonical) {
                error = "contact " + contact + " is given two different fingerprints";
                return false;
            }
            fingerprints[contact] = canonical;
            t = contact;
        }
        if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) {
            out.push_back(t);
        }
    }
    return true;
}

// Absolute paths, and every path when no base directory is given, come back unchanged; "sock" with
// base "/etc/q" becomes "/etc/q/sock".
std::string resolved(const std::string& path, const std::string& baseDirectory) {
    return path[0] == '/' || baseDirectory.empty() ? path : baseDirectory + "/" + path;
}

// Lower-cases each byte with tolower; JIDs and XMPP contacts are stored and compared in this form.
std::string lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The password of password_file: the file's first line. Refused unless only
// its owner may read it, so a password never sits in a file others can read.
bool readPasswordFile(const std::string& path, std::string& password, std::string& why) {
    // O_NOFOLLOW makes open fail on a symbolic link, so the ownership and mode checks below apply
    // to the file itself; O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = "cannot read " + path;
        return false;
    }
    struct stat info {};
    // fstat on the open descriptor checks the same file that is then read, not a path that could
    // point elsewhere by the time of the read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        why = path + " is not a regular file";
        return false;
    }
    // Any group or other permission bit (mask 077) refuses the file, as does an owner other than
    // the effective user; mode 0600 or 0400 passes, 0640 does not.
    if ((info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) {
        ::close(fd);
        why = path + " must be owned by this user and readable by its owner only (chmod 600)";
        return false;
    }
    std::string text;
    char buf[512];
    ssize_t n = 0;
    // Reading stops once more than kMaxPasswordBytes bytes are in, so a large file is not read
    // whole; the length test below then refuses a first line that long.
    while (text.size() <= DriverConfig::kMaxPasswordBytes &&
           (n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The password ends at the first CR or LF, so "pw\n" and "pw\r\n" both give "pw"; with no line
    // break the whole text is taken.
    const size_t end = text.find_first_of("\r\n");
    password = text.substr(0, end);
    if (password.empty() || password.size() > DriverConfig::kMaxPasswordBytes) {
        why = path + " holds no password on its first line";
        return false;
    }
    return true;
}

// Fills xmpp from an XMPP section and merges its contacts' fingerprints into fingerprints, keyed
// by the lower-cased contact. Every failure goes through fail, which prefixes the section and key.
bool parseXmpp(const ProfileFile& file, const std::string& section, const std::string& base,
               XmppAccountConfig& xmpp, std::map<std::string, std::string>& fingerprints,
               std::string& error) {
    auto fail = [&](const char* key, const std::string& why) {
        error = "section [" + section + "], key " + key + ": " + why;
        return false;
    };
    xmpp.enabled = true;
    // The JID is lower-cased before it is checked, so the stored JID, which parse also uses as the
    // account's handle, is always lower case.
    xmpp.jid = lowered(file.lookup(section, "jid").value_or(""));
    if (!DriverConfig::isBareJid(xmpp.jid)) {
        return fail("jid", "\"" + xmpp.jid + "\" is not a bare JID (local@domain, at most 49 bytes)");
    }
    const auto password = file.lookup(section, "password");
    const auto passwordFile = file.lookup(section, "password_file");
    // One password source is required: giving both is an error, and giving neither is reported
    // under password.
    if (password && passwordFile) {
        return fail("password", "give password or password_file, not both");
    }
    if (passwordFile) {
        std::string why;
        if (passwordFile->empty() ||
            !readPasswordFile(resolved(*passwordFile, base), xmpp.password, why)) {
            return fail("password_file", passwordFile->empty() ? "no path" : why);
        }
    } else if (!password || password->empty()) {
        return fail("password", "missing (or give password_file)");
    } else if (password->size() > DriverConfig::kMaxPasswordBytes) {
        return fail("password", "too long");
    } else {
        xmpp.password = *password;
    }
    xmpp.server = file.lookup(section, "server").value_or("");
    // The server is only screened for blanks and control characters; an empty server is kept and
    // means the JID's domain.
    for (char c : xmpp.server) {
        if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) {
            return fail("server", "\"" + xmpp.server + "\" is not a host name or address");
        }
    }
    if (const auto port = file.lookup(section, "port")) {
        const int value = profile::parseLeadingInt(*port);
        // The value must lie from 1 to 65535 and must also print back as exactly the given text,
        // so "0080", "+80" and "80x" are refused.
        if (value < 1 || value > 65535 || std::to_string(value) != *port) {
            return fail("port", "\"" + *port + "\" is not a port number (1 to 65535)");
        }
        xmpp.port = value;
    }
    if (const auto cafile = file.lookup(section, "cafile")) {
        if (cafile->empty()) {
            return fail("cafile", "no path");
        }
        xmpp.cafile = resolved(*cafile, base);
        // The CA file is opened here only to check that it can be read, so a bad path fails when
        // the file is loaded and not later when connecting.
        std::ifstream probe(xmpp.cafile);
        if (!probe) {
            return fail("cafile", "cannot read " + xmpp.cafile);
        }
    }
    if (const auto proxy = file.lookup(section, "proxy")) {
        if (*proxy != "0" && *proxy != "1") {
            return fail("proxy", "\"" + *proxy + "\" is neither 0 nor 1");
        }
        xmpp.useProxy = *proxy == "1";
    }
    std::vector<std::string> contacts;
    std::map<std::string, std::string> given;
    std::string why;
    if (!splitContacts(file.lookup(section, "contacts").value_or(""), contacts, given, why)) {
        return fail("contacts", why);
    }
    for (const auto& [contact, fingerprint] : given) {
        const auto known = fingerprints.find(lowered(contact));
        if (known != fingerprints.end() && known->second != fingerprint) {
            return fail("contacts", "contact " + contact + " is given two different fingerprints");
        }
        fingerprints[lowered(contact)] = fingerprint;
    }
    // Contacts are lower-cased before the duplicate test, so "Bob@x" and "bob@x" become one roster
    // entry.
    for (const std::string& contact : contacts) {
        const std::string jid = lowered(contact);
        if (!DriverConfig::isBareJid(jid)) {
            return fail("contacts", "\"" + contact + "\" is not a bare JID");
        }
        if (jid == xmpp.jid) {
            return fail("contacts", "the account cannot be its own contact");
        }
        if (std::find(xmpp.contacts.begin(), xmpp.contacts.end(), jid) == xmpp.contacts.end()) {
            xmpp.contacts.push_back(jid);
        }
    }
    return true;
}

}  // namespace

// Examples: "a@b" passes; "@b" fails because '@' comes first, "a@" because nothing follows '@',
// "a@b@c" on the second '@', and "a@b." on the final dot. Bytes up to 0x20 and 0x7f are refused,
// which covers blanks and control characters.
bool DriverConfig::isBareJid(std::string_view text) {
    const size_t at = text.find('@');
    if (text.empty() || text.size() > 49 || at == 0 || at == std::string_view::npos ||
        at + 1 >= text.size() || text.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == ',' || c == ':' || c == '/' || c == '"' ||
            c == '\'' || c == '<' || c == '>' || c == '&') {
            return false;
        }
    }
    return text.back() != '.';
}

// Sections are visited in file order. handles holds both section names and the JIDs of XMPP
// sections, so a JID that equals another section's name, whether that section comes earlier or
// later, counts as defined twice.
bool DriverConfig::parse(std::string_view text, const std::string& baseDirectory,
                         std::string& error) {
    accounts.clear();
    const ProfileFile file(text);
    std::set<std::string> sockets;
    std::set<std::string> handles;
    for (const std::string& handle : sectionNames(text)) {
        if (handles.count(handle) != 0) {
            error = "account " + handle + " is defined twice";
            return false;
        }
        handles.insert(handle);
        DriverAccountConfig account;
        account.section = handle;
        account.settings.handle = handle;
        // A jid key makes the section an XMPP account, and its handle becomes the lower-cased JID
        // in place of the section name.
        if (file.lookup(handle, "jid")) {
            if (!parseXmpp(file, handle, baseDirectory, account.xmpp,
                           account.expectedFingerprints, error)) {
                return false;
            }
            account.settings.handle = account.xmpp.jid;
            if (!handles.insert(account.xmpp.jid).second) {
                error = "section [" + handle + "], key jid: " + account.xmpp.jid +
                        " is defined twice";
                return false;
            }
        }
        const auto socket = file.lookup(handle, "socket");
        if (!socket || socket->empty()) {
            error = "account " + handle + ": no socket path";
            return false;
        }
        account.socketPath = resolved(*socket, baseDirectory);
        // Socket paths are compared after resolving, so "s" with base "/d" and "/d/s" in another
        // section collide.
        if (!sockets.insert(account.socketPath).second) {
            error = "account " + handle + ": socket " + account.socketPath +
                    " is used by another account";
            return false;
        }
        // Only sections without a jid read contacts into settings; parseXmpp has already read an
        // XMPP section's contacts into xmpp.contacts. splitContacts writes its own message into
        // error, which is then wrapped with the account name.
        if (!account.xmpp.enabled &&
            !splitContacts(file.lookup(handle, "contacts").value_or(""),
                           account.settings.contacts, account.expectedFingerprints, error)) {
            error = "account " + handle + ": contacts: " + error;
            return false;
        }
        // An absent or empty identity or trust key falls back to "<section>.identity" or
        // "<section>.trust" beside the configuration file; the two must resolve to different
        // paths.
        const std::string identity = file.lookup(handle, "identity").value_or("");
        account.identityPath = resolved(identity.empty() ? handle + ".identity" : identity,
                                        baseDirectory);
        const std::string trust = file.lookup(handle, "trust").value_or("");
        account.trustPath = resolved(trust.empty() ? handle + ".trust" : trust, baseDirectory);
        if (account.trustPath == account.identityPath) {
            error = "account " + handle + ": identity and trust must be different files";
            return false;
        }
        // An empty status keeps the default from AccountSettings. The value is not checked here;
        // DriverHub::addAccount checks it against the known statuses.
        const std::string status = file.lookup(handle, "status").value_or("");
        if (!status.empty()) {
            account.settings.status = status;
        }
        // parseAuthorize treats an empty value as allow, so the key may be left out.
        if (!DriverHub::parseAuthorize(file.lookup(handle, "authorize").value_or(""),
                                       account.settings.authorize)) {
            error =
                "account " + handle + ": authorize must be allow, pending, refuse or unavailable";
            return false;
        }
        if (const auto delay = file.lookup(handle, "authorizedelay")) {
            // Only a positive leading number is taken; a zero, negative or non-numeric value is an
            // error.
            const int ms = profile::parseLeadingInt(*delay);
            if (ms <= 0) {
                error = "account " + handle + ": authorizedelay must be a positive number of ms";
                return false;
            }
            account.settings.authorizeDelayMs = ms;
        }
        accounts.push_back(std::move(account));
    }
    if (accounts.empty()) {
        error = "no account defined (one [handle] section per account)";
        return false;
    }
    // The account cap applies only when at least one account is XMPP; this check sets no limit for
    // a file of local accounts alone.
    const bool anyXmpp = std::any_of(accounts.begin(), accounts.end(),
                                     [](const DriverAccountConfig& a) { return a.xmpp.enabled; });
    if (anyXmpp && accounts.size() > kMaxAccountsWithXmpp) {
        error = "at most " + std::to_string(kMaxAccountsWithXmpp) +
                " accounts in a file with XMPP accounts";
        return false;
    }
    return true;
}

bool DriverConfig::load(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The base is the directory part of path: "conf/d.ini" gives "conf", "d.ini" gives ".", and
    // "/d.ini" leaves an empty prefix that becomes "/".
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!parse(text.str(), base.empty() ? "/" : base, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Lengths are compared first, then each byte pair through tolower; the first match in file order
// is returned. The pointer points into accounts and is valid only while that vector is unchanged.
const DriverAccountConfig* DriverConfig::find(std::string_view section) const {
    for (const DriverAccountConfig& account : accounts) {
        const std::string& handle = account.section;
        if (handle.size() == section.size() &&
            std::equal(handle.begin(), handle.end(), section.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return &account;
        }
    }
    return nullptr;
}
