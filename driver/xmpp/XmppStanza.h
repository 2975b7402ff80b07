#pragma once

#include <strophe.h>

#include <string>

// Reading received stanzas, for every module of the XMPP link. Each takes a
// null stanza as an empty one.
namespace xmppstanza {

// An attribute's value ("" when absent).
std::string attr(xmpp_stanza_t* stanza, const char* name);
// The element's name ("" for text).
std::string nameOf(xmpp_stanza_t* stanza);
// The character data of an element (all its text children).
std::string textOf(xmpp_stanza_t* element);
// The first child element in namespace ns (any name), or nullptr.
xmpp_stanza_t* childNs(xmpp_stanza_t* element, const char* ns);
// The first child element of that name, or nullptr.
xmpp_stanza_t* childNamed(xmpp_stanza_t* element, const char* name);

}  // namespace xmppstanza
