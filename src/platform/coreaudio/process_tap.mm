#include "platform/coreaudio/process_tap.h"

#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#include <CoreAudio/CoreAudio.h>
#import <Foundation/Foundation.h>

static_assert(CATapUnmuted == 0 && CATapMuted == 1, "the core passes the mute behaviour as 0 or 1");

namespace brevlo::coreaudio {

namespace {

NSString* stringFromUTF8(const char* utf8) { return utf8 == nullptr ? nil : [NSString stringWithUTF8String:utf8]; }

// Writes each field into the CATapDescription it is given, which the caller owns. Main thread.
class CATapDescriptionSink final : public TapDescriptionSink {
public:
    explicit CATapDescriptionSink(CATapDescription* description) : description_(description) {}

    void setName(const char* utf8) override { [description_ setName:stringFromUTF8(utf8)]; }

    void setProcesses(const uint32_t* processObjects, size_t count) override {
        NSMutableArray<NSNumber*>* processes = [NSMutableArray arrayWithCapacity:count];
        for (size_t i = 0; i < count; ++i) [processes addObject:[NSNumber numberWithUnsignedInt:processObjects[i]]];
        [description_ setProcesses:processes];
    }

    // `private` is a C++ keyword: the property is reached through its setter.
    void setPrivate(bool isPrivate) override { [description_ setPrivate:isPrivate ? YES : NO]; }
    void setMuteBehavior(int64_t behavior) override {
        [description_ setMuteBehavior:static_cast<CATapMuteBehavior>(behavior)];
    }
    void setMixdown(bool isMixdown) override { [description_ setMixdown:isMixdown ? YES : NO]; }
    void setMono(bool isMono) override { [description_ setMono:isMono ? YES : NO]; }
    void setExclusive(bool isExclusive) override { [description_ setExclusive:isExclusive ? YES : NO]; }
    void setDeviceUID(const char* utf8OrNull) override { [description_ setDeviceUID:stringFromUTF8(utf8OrNull)]; }
    void setStream(const int64_t* streamOrNull) override {
        [description_ setStream:streamOrNull == nullptr ? nil : [NSNumber numberWithLongLong:*streamOrNull]];
    }

private:
    CATapDescription* description_;
};

}  // namespace

int32_t createProcessTap(TapDescriptionFiller fill, const void* context, uint32_t* ioTapID) {
    @autoreleasepool {
        CATapDescription* description = [[CATapDescription alloc] init];
        CATapDescriptionSink sink(description);
        fill(sink, context);
        AudioObjectID tap = *ioTapID;
        const OSStatus status = AudioHardwareCreateProcessTap(description, &tap);
        *ioTapID = tap;
        return status;
    }
}

int32_t destroyProcessTap(uint32_t tap) {
    @autoreleasepool {
        return AudioHardwareDestroyProcessTap(tap);
    }
}

}  // namespace brevlo::coreaudio
