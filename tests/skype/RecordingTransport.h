#pragma once

// The one transport for tests (and fuzz targets) of everything that talks
// through the link: it records every command line with its byte count and
// answers each with `result`, and counts discovery requests. Install it with
// XR_SKYPECOM::setTransport, then make the link attached with attachLink()
// and feed notifications with XR_SKYPECOM::parseNotification.
//
// A command sent before any driver window is known (target 0) is recorded
// too, so a test sees what the link tried, but it always fails: nothing
// takes a block sent to no window.

#include <string>
#include <vector>

#include "skype/SkypeTransport.h"
#include "skype/XR_SKYPECOM.h"

class RecordingTransport : public SkypeTransport {
public:
    static constexpr WindowHandle kDriverWindow = 0x5150;

    int broadcastDiscover(WindowHandle ownWindow, unsigned discoverMessage) override {
        (void)ownWindow;
        (void)discoverMessage;
        ++discovers;
        return discoverResult;
    }

    WindowResult sendCopyData(WindowHandle target, WindowHandle sender,
                              const CopyDataBlock& block) override {
        (void)sender;
        commands.emplace_back(static_cast<const char*>(block.data));
        byteCounts.push_back(block.byteCount);
        return target == 0 ? 0 : result;
    }

    // Holding: what the model asks, and lines that "arrived" meanwhile,
    // handed to the link (as the driver transport delivers them) when taken
    // in.
    void holdArrivals(bool hold) override {
        held = hold;
        holds.push_back(hold);
    }
    void takeInArrived() override {
        ++takeIns;
        std::vector<std::string> lines;
        lines.swap(arrived);
        for (const std::string& line : lines) {
            XR_SKYPECOM::getInstance()->parseNotification(line.c_str());
        }
    }

    // Whether `command` is among the recorded commands.
    bool hasSent(const std::string& command) const {
        for (const std::string& c : commands) {
            if (c == command) {
                return true;
            }
        }
        return false;
    }

    // Makes the link attached (status 1) to kDriverWindow.
    static void attachLink(XR_SKYPECOM* link) {
        link->onAttachMessage(link->getAttachMessageId(), kDriverWindow, 0);
    }

    std::vector<std::string> commands;
    std::vector<unsigned> byteCounts;
    WindowResult result = 1;
    int discovers = 0;
    bool held = false;
    std::vector<bool> holds;  // every holdArrivals, in order
    int takeIns = 0;
    std::vector<std::string> arrived;  // waiting to be taken in
    int discoverResult = 1;
};
