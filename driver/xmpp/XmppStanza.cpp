/*
 * Reads received stanzas through libstrophe's accessors: absent attributes, names and text become
 * empty strings, and child searches scan only an element's direct children for the first tag
 * matching a namespace or a name.
 */
#include "driver/xmpp/XmppStanza.h"

#include <cstring>

namespace xmppstanza {

std::string attr(xmpp_stanza_t* stanza, const char* name) {
    // Only attr checks the stanza for null before calling the library; a null stanza and an absent
    // attribute both give "".
    const char* value = stanza != nullptr ? xmpp_stanza_get_attribute(stanza, name) : nullptr;
    return value != nullptr ? value : "";
}

std::string nameOf(xmpp_stanza_t* stanza) {
    const char* name = xmpp_stanza_get_name(stanza);
    return name != nullptr ? name : "";
}

std::string textOf(xmpp_stanza_t* element) {
    std::string text;
    if (element == nullptr) {
        return text;
    }
    for (xmpp_stanza_t* child = xmpp_stanza_get_children(element); child != nullptr;
         child = xmpp_stanza_get_next(child)) {
        // Only direct text children count, so text inside nested elements is left out:
        // <a>x<b>y</b>z</a> gives "xz".
        if (xmpp_stanza_is_text(child)) {
            const char* part = xmpp_stanza_get_text_ptr(child);
            if (part != nullptr) {
                text += part;
            }
        }
    }
    return text;
}

xmpp_stanza_t* childNs(xmpp_stanza_t* element, const char* ns) {
    for (xmpp_stanza_t* child = xmpp_stanza_get_children(element); child != nullptr;
         child = xmpp_stanza_get_next(child)) {
        // Text nodes are skipped, and the first matching tag in document order is returned, so a
        // later sibling in the same namespace is never reached.
        if (xmpp_stanza_is_tag(child)) {
            const char* childNs = xmpp_stanza_get_ns(child);
            if (childNs != nullptr && std::strcmp(childNs, ns) == 0) {
                return child;
            }
        }
    }
    return nullptr;
}

xmpp_stanza_t* childNamed(xmpp_stanza_t* element, const char* name) {
    for (xmpp_stanza_t* child = xmpp_stanza_get_children(element); child != nullptr;
         child = xmpp_stanza_get_next(child)) {
        if (xmpp_stanza_is_tag(child) && nameOf(child) == name) {
            return child;
        }
    }
    return nullptr;
}

}  // namespace xmppstanza
