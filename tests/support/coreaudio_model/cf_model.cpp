// The Core Foundation subset of the model: reference-counted strings, numbers, booleans, arrays
// and dictionaries, and the main run loop with its file-descriptor sources.
//
// Ownership follows CF's Create Rule (CFMemoryMgmt: "If you create an object (either directly or
// by making a copy of another object), you own it", released with CFRelease) and Get Rule (no
// ownership). Objects are never freed: a released object is kept, marked dead, so that a use or a
// release after its last release is caught (breach) rather than read from reused memory.
#include <CoreFoundation/CoreFoundation.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/coreaudio_model/model.h"

namespace {

// Implements the Core Foundation calls on one heap object type, whose address serves as the CF
// reference. A new object enters a process-wide registry with one reference; later calls look its
// address up there and check its count before they use it, and misuse goes to breach, which does
// not return. For the run loop, a file descriptor object is wrapped in a source, the source is
// added to the main loop, and call-backs are enabled; CFRunLoopRunInMode then polls the armed
// descriptors together with the HAL model's notification descriptor. The HAL model reads the count
// of objects still alive when it writes its report and looks for leaks at exit.
enum ModelType : CFTypeID {
    kString = 7,
    kArray = 19,
    kDictionary = 18,
    kNumber = 22,
    kBoolean = 21,
    kRunLoop = 43,
    kRunLoopSource = 44,
    kFileDescriptor = 50,
};

constexpr std::uint32_t kMagic = 0xCF0B1EC7;

}  // namespace

// One struct stands for all CF types, so `type` decides which fields mean anything; the others
// keep their defaults. Public references are plain casts of a pointer to it.
struct ModelCFObject {
    std::uint32_t magic = kMagic;
    CFTypeID type = 0;
    // Starts at 1, the reference the creator owns. It is atomic because retains and releases may
    // come from different threads.
    std::atomic<long> count{1};
    // Retain and release leave the count of such an object alone, and the leak count skips it.
    bool immortal = false;
    std::string text;                      // string
    // In a dictionary, items[i] is the key of values[i], so both vectors must grow together.
    std::vector<const void*> items;        // array values, dictionary keys
    std::vector<const void*> values;       // dictionary values
    // While false, the container merely borrows its pointers and releases nothing when it dies.
    bool retainsItems = false;             // made with kCFType call-backs
    std::int64_t number = 0;               // number, boolean
    // File descriptor and its run-loop source.
    int fd = -1;
    CFFileDescriptorCallBack callout = nullptr;
    void* info = nullptr;
    // A bit mask that starts empty: a new descriptor is not polled until
    // CFFileDescriptorEnableCallBacks sets the read bit, and the loop clears that bit again before
    // it makes the call-out.
    std::atomic<CFOptionFlags> enabled{0};
    std::atomic<bool> valid{true};
    // Counts as a reference: taken in CFFileDescriptorCreateRunLoopSource, given back when the
    // source's last reference goes.
    const ModelCFObject* descriptor = nullptr;  // a source's descriptor
};

// The opaque CF structs the stand-in headers name are all this one object.
struct __CFAllocator {};

namespace {

using brevlo::coreaudio_model::breach;

// Built on first use, because the constants below already call make during static initialisation.
std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Every object ever made, alive or dead; never shrinks (see above).
std::unordered_set<const ModelCFObject*>& registry() {
    // Allocated and never deleted, so that the registry can still be read while the process exits,
    // when the leak check runs.
    static auto* objects = new std::unordered_set<const ModelCFObject*>();
    return *objects;
}

const char* typeName(CFTypeID type) {
    switch (type) {
        case kString: return "CFString";
        case kArray: return "CFArray";
        case kDictionary: return "CFDictionary";
        case kNumber: return "CFNumber";
        case kBoolean: return "CFBoolean";
        case kRunLoop: return "CFRunLoop";
        case kRunLoopSource: return "CFRunLoopSource";
        case kFileDescriptor: return "CFFileDescriptor";
        default: return "CFType";
    }
}

// The caller receives the sole reference and fills in the fields for its type afterwards.
ModelCFObject* make(CFTypeID type) {
    auto* object = new ModelCFObject();
    object->type = type;
    const std::lock_guard lock(registryMutex());
    registry().insert(object);
    return object;
}

ModelCFObject* immortal(CFTypeID type, std::int64_t number = 0) {
    ModelCFObject* object = make(type);
    object->immortal = true;
    object->number = number;
    return object;
}

// The object behind `ref`, checked to be one of ours and alive.
ModelCFObject* live(CFTypeRef ref, const char* function) {
    if (ref == nullptr) breach(std::string(function) + " was given NULL");
    auto* object = const_cast<ModelCFObject*>(static_cast<const ModelCFObject*>(ref));
    {
        // The address is looked up before any field is read, so a foreign pointer is not
        // dereferenced here. Since objects are not freed, one that was found stays readable after
        // the lock is dropped.
        const std::lock_guard lock(registryMutex());
        if (registry().count(object) == 0) breach(std::string(function) + " was given something that is no CF object");
    }
    // A count of 0 marks a dead object. Immortal objects are exempt from the count altogether.
    if (!object->immortal && object->count.load() <= 0)
        breach(std::string(function) + " was given a " + typeName(object->type) + " after its last release");
    return object;
}

// The match is exact: a CFBoolean does not pass as a CFNumber. Callers that accept several types
// use live and test the type themselves.
ModelCFObject* liveOfType(CFTypeRef ref, CFTypeID type, const char* function) {
    ModelCFObject* object = live(ref, function);
    if (object->type != type)
        breach(std::string(function) + " expects a " + typeName(type) + ", got a " + typeName(object->type));
    return object;
}

}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(immortal(kBoolean, 1));
const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(immortal(kBoolean, 0));
// The run-loop functions check at most that a mode is a live string. Sources are not kept per
// mode, so the text selects nothing.
const CFRunLoopMode kCFRunLoopDefaultMode = [] {
    ModelCFObject* mode = immortal(kString);
    mode->text = "kCFRunLoopDefaultMode";
    return reinterpret_cast<CFStringRef>(mode);
}();

// Just the addresses of these three tables count: the create functions compare the pointer they
// get with them, and the null entries are not called.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, nullptr, nullptr, nullptr, nullptr};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, nullptr, nullptr, nullptr, nullptr};

CFTypeRef CFRetain(CFTypeRef cf) {
    ModelCFObject* object = live(cf, "CFRetain");
    if (!object->immortal) object->count.fetch_add(1);
    return cf;
}

void CFRelease(CFTypeRef cf) {
    ModelCFObject* object = live(cf, "CFRelease");
    if (object->immortal) return;
    // fetch_sub returns the old value, hence the second subtraction: a count of 2 leaves 1 and
    // returns, a count of 1 leaves 0 and goes on to release what the object holds.
    const long left = object->count.fetch_sub(1) - 1;
    // An object already dead was caught by live above. This catches two threads that release the
    // last reference at once: both pass the check at 1, then one is left with 0 and the other with
    // -1.
    if (left < 0) breach(std::string("over-release of a ") + typeName(object->type));
    if (left > 0) return;
    // The last reference: what the object retained is released with it.
    if (object->retainsItems) {
        // The releases recurse through nested containers. An object listed twice was retained
        // twice, so it is released twice too.
        for (const void* item : object->items) CFRelease(item);
        for (const void* value : object->values) CFRelease(value);
    }
    // Sources do not set retainsItems, so their descriptor needs this step of its own.
    if (object->type == kRunLoopSource && object->descriptor != nullptr) CFRelease(object->descriptor);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return live(cf, "CFGetTypeID")->type; }
CFTypeID CFStringGetTypeID(void) { return kString; }
CFTypeID CFArrayGetTypeID(void) { return kArray; }
CFTypeID CFDictionaryGetTypeID(void) { return kDictionary; }
CFTypeID CFNumberGetTypeID(void) { return kNumber; }
CFTypeID CFBooleanGetTypeID(void) { return kBoolean; }

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    const ModelCFObject* a = live(cf1, "CFEqual");
    const ModelCFObject* b = live(cf2, "CFEqual");
    if (a == b) return true;
    // Types are compared before values, so the number 1 and kCFBooleanTrue are not equal although
    // both store 1.
    if (a->type != b->type) return false;
    if (a->type == kString) return a->text == b->text;
    if (a->type == kNumber || a->type == kBoolean) return a->number == b->number;
    // Two distinct arrays, dictionaries or run-loop objects are unequal whatever they contain; for
    // them just identity counts.
    return false;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation) {
    if (encoding != kCFStringEncodingUTF8 || isExternalRepresentation)
        breach("CFStringCreateWithBytes: the model knows UTF-8 without a BOM only");
    if (numBytes < 0 || (numBytes > 0 && bytes == nullptr)) breach("CFStringCreateWithBytes: bad byte range");
    ModelCFObject* string = make(kString);
    // The bytes are copied by count, so the caller may reuse its buffer and a zero byte inside the
    // text is kept.
    string->text.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(numBytes));
    return reinterpret_cast<CFStringRef>(string);
}

// UTF-16 code units, as CFStringGetLength counts.
CFIndex CFStringGetLength(CFStringRef theString) {
    const std::string& text = liveOfType(theString, kString, "CFStringGetLength")->text;
    CFIndex units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Continuation bytes (binary 10xxxxxx) belong to a character already counted by its lead
        // byte.
        if ((byte & 0xC0) == 0x80) continue;
        // A lead byte from 0xF0 up starts a four-byte character, which takes a surrogate pair in
        // UTF-16. Text made of a one-byte, a two-byte and a four-byte character has 7 bytes and
        // gives 1 + 1 + 2 = 4 units.
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// CFString.h: the result "may be considerably larger than what is actually needed"; three bytes
// per UTF-16 unit is enough for UTF-8.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (encoding != kCFStringEncodingUTF8) breach("CFStringGetMaximumSizeForEncoding: UTF-8 only");
    // The worst case is a three-byte character in one unit; a four-byte one takes two units and so
    // has 6 bytes allowed. The terminator is not included: a caller sizing a buffer for
    // CFStringGetCString must add 1.
    return length * 3;
}

// CFString.h: "Whether or not this function returns a valid pointer or NULL depends on many
// factors"; the model always says NULL, so that the copying path is the one that runs.
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding) {
    // Called for its checks alone; a dead or mistyped string is still a breach.
    liveOfType(theString, kString, "CFStringGetCStringPtr");
    return nullptr;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    const std::string& text = liveOfType(theString, kString, "CFStringGetCString")->text;
    if (encoding != kCFStringEncodingUTF8) breach("CFStringGetCString: UTF-8 only");
    if (buffer == nullptr || bufferSize <= 0) breach("CFStringGetCString: no buffer");
    // The terminator needs room as well: 7 bytes of text fit a buffer of 8 but not one of 7. On
    // false the buffer is left untouched.
    if (static_cast<CFIndex>(text.size()) + 1 > bufferSize) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
    if (callBacks != nullptr && callBacks != &kCFTypeArrayCallBacks)
        breach("CFArrayCreate: the model knows kCFTypeArrayCallBacks or NULL only");
    if (numValues < 0 || (numValues > 0 && values == nullptr)) breach("CFArrayCreate: bad value range");
    ModelCFObject* array = make(kArray);
    array->retainsItems = callBacks != nullptr;
    for (CFIndex i = 0; i < numValues; ++i) {
        // The array takes its own reference per entry, so the caller still has to release the ones
        // it holds. With retainsItems set, a NULL entry is a breach in CFRetain.
        if (array->retainsItems) CFRetain(values[i]);
        array->items.push_back(values[i]);
    }
    return reinterpret_cast<CFArrayRef>(array);
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
    return static_cast<CFIndex>(liveOfType(theArray, kArray, "CFArrayGetCount")->items.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
    const ModelCFObject* array = liveOfType(theArray, kArray, "CFArrayGetValueAtIndex");
    if (idx < 0 || idx >= static_cast<CFIndex>(array->items.size())) breach("CFArrayGetValueAtIndex: index out of range");
    // The result is borrowed: a caller that needs it beyond the array's life must retain it.
    return array->items[static_cast<std::size_t>(idx)];
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
    if (keyCallBacks != &kCFTypeDictionaryKeyCallBacks || valueCallBacks != &kCFTypeDictionaryValueCallBacks)
        breach("CFDictionaryCreate: the model knows the kCFType call-backs only");
    if (numValues < 0 || (numValues > 0 && (keys == nullptr || values == nullptr)))
        breach("CFDictionaryCreate: bad value range");
    ModelCFObject* dictionary = make(kDictionary);
    dictionary->retainsItems = true;
    for (CFIndex i = 0; i < numValues; ++i) {
        // Keys are compared with CFEqual, so two separate strings with the same text count as one
        // key given twice.
        for (const void* key : dictionary->items)
            if (CFEqual(key, keys[i])) breach("CFDictionaryCreate: a key given twice");
        // CFRetain returns its argument, so the reference is taken and stored in one step.
        dictionary->items.push_back(CFRetain(keys[i]));
        dictionary->values.push_back(CFRetain(values[i]));
    }
    return reinterpret_cast<CFDictionaryRef>(dictionary);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
    return static_cast<CFIndex>(liveOfType(theDict, kDictionary, "CFDictionaryGetCount")->items.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
    const ModelCFObject* dictionary = liveOfType(theDict, kDictionary, "CFDictionaryGetValue");
    for (std::size_t i = 0; i < dictionary->items.size(); ++i)
        if (CFEqual(dictionary->items[i], key)) return dictionary->values[i];
    // NULL can only mean a missing key, since CFDictionaryCreate passes each value through
    // CFRetain, which rejects NULL. A value that is found is borrowed from the dictionary.
    return nullptr;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    if (valuePtr == nullptr) breach("CFNumberCreate: no value");
    ModelCFObject* number = make(kNumber);
    if (theType == kCFNumberSInt32Type) {
        std::int32_t value = 0;
        std::memcpy(&value, valuePtr, sizeof(value));
        // Widened with its sign, so -1 stays -1 when it is read back as SInt64.
        number->number = value;
    } else if (theType == kCFNumberSInt64Type) {
        std::memcpy(&number->number, valuePtr, sizeof(number->number));
    } else {
        breach("CFNumberCreate: the model knows SInt32 and SInt64 only");
    }
    return reinterpret_cast<CFNumberRef>(number);
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
    // Uses live rather than liveOfType because booleans are accepted too and read as 0 or 1.
    const ModelCFObject* object = live(number, "CFNumberGetValue");
    if (object->type != kNumber && object->type != kBoolean) breach("CFNumberGetValue: not a number");
    if (theType == kCFNumberSInt32Type) {
        const auto value = static_cast<std::int32_t>(object->number);
        std::memcpy(valuePtr, &value, sizeof(value));
    } else if (theType == kCFNumberSInt64Type) {
        std::memcpy(valuePtr, &object->number, sizeof(object->number));
    } else {
        breach("CFNumberGetValue: the model knows SInt32 and SInt64 only");
    }
    return true;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    return liveOfType(boolean, kBoolean, "CFBooleanGetValue")->number != 0;
}

}  // extern "C"

// --- the main run loop ---------------------------------------------------------------------------

namespace {

// The mutex guards the source list alone; the stop flag is atomic and is used without it.
struct MainLoop {
    ModelCFObject* object = immortal(kRunLoop);
    std::mutex mutex;
    std::vector<ModelCFObject*> sources;  // retained while added (CFRunLoop.h: the loop retains them)
    std::atomic<bool> stopRequested{false};
};

MainLoop& mainLoop() {
    static auto* loop = new MainLoop();
    return *loop;
}

}  // namespace

extern "C" {

CFRunLoopRef CFRunLoopGetMain(void) { return reinterpret_cast<CFRunLoopRef>(mainLoop().object); }
// The layer runs only the main thread's loop.
CFRunLoopRef CFRunLoopGetCurrent(void) { return CFRunLoopGetMain(); }

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
    liveOfType(rl, kRunLoop, "CFRunLoopAddSource");
    ModelCFObject* object = liveOfType(source, kRunLoopSource, "CFRunLoopAddSource");
    liveOfType(mode, kString, "CFRunLoopAddSource");
    // This reference belongs to the loop, so the caller may release its own straight after adding.
    // CFRunLoopRemoveSource gives it back.
    CFRetain(source);
    const std::lock_guard lock(mainLoop().mutex);
    mainLoop().sources.push_back(object);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode) {
    liveOfType(rl, kRunLoop, "CFRunLoopRemoveSource");
    ModelCFObject* object = liveOfType(source, kRunLoopSource, "CFRunLoopRemoveSource");
    bool found = false;
    bool empty = false;
    {
        // The lock covers just the list. It is dropped before the release and before the call into
        // the HAL model, which takes a lock of its own.
        const std::lock_guard lock(mainLoop().mutex);
        auto& sources = mainLoop().sources;
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            if (*it != object) continue;
            // One entry goes per call, which balances one CFRunLoopAddSource and its single
            // retain.
            sources.erase(it);
            found = true;
            break;
        }
        empty = sources.empty();
    }
    // Removing a source that is not in the list does nothing: no release, and no tear-down report
    // even if the list is empty.
    if (!found) return;
    CFRelease(source);
    if (empty) brevlo::coreaudio_model::mainRunLoopTornDown();
}

void CFRunLoopStop(CFRunLoopRef rl) {
    liveOfType(rl, kRunLoop, "CFRunLoopStop");
    // Sets a flag and does not wake poll. A stop from a call-out is seen at the end of the same
    // pass; one from another thread is seen once poll returns, which its 1000 ms cap bounds. A
    // stop requested before a run ends the next run.
    mainLoop().stopRequested.store(true);
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
    liveOfType(mode, kString, "CFRunLoopRunInMode");
    using Clock = std::chrono::steady_clock;
    // Very long waits count as having no deadline, because the conversion could overflow: 1e10
    // seconds is 1e19 ns, more than a signed 64-bit count holds. Negative waits become zero.
    const auto deadline = seconds >= 1.0e9 ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                std::chrono::duration<double>(std::max(seconds, 0.0)));
    MainLoop& loop = mainLoop();
    for (;;) {
        // Read and cleared in one step, so that one request ends one run and is not left over for
        // the next.
        if (loop.stopRequested.exchange(false)) return kCFRunLoopRunStopped;
        std::vector<ModelCFObject*> armed;
        {
            // The armed sources are copied under the lock and then used without it, so a call-out
            // can add or remove sources without deadlock.
            const std::lock_guard lock(loop.mutex);
            if (loop.sources.empty()) return kCFRunLoopRunFinished;
            for (ModelCFObject* source : loop.sources) {
                const ModelCFObject* descriptor = source->descriptor;
                // A disabled descriptor must stay out of the poll set: if it were readable, poll
                // would return at once, again and again, with nothing to call.
                if (descriptor->valid.load() && (descriptor->enabled.load() & kCFFileDescriptorReadCallBack) != 0)
                    armed.push_back(source);
            }
        }
        std::vector<pollfd> fds;
        for (const ModelCFObject* source : armed) fds.push_back({source->descriptor->fd, POLLIN, 0});
        // Placed last, so that fds[i] still matches armed[i] and fds.back() is the HAL model's
        // descriptor.
        fds.push_back({brevlo::coreaudio_model::mainNotificationFd(), POLLIN, 0});
        int timeoutMs = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return kCFRunLoopRunTimedOut;
            // Long waits are cut into slices of at most a second, so that stop requests and list
            // changes are noticed. With 2500 ms left, the slices are about 1000, 1000 and 500 ms.
            timeoutMs = static_cast<int>(std::min<long long>(left, 1000));
        } else {
            timeoutMs = 1000;
        }
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) brevlo::coreaudio_model::breach("poll failed in CFRunLoopRunInMode");
        // After a slice runs out or a signal interrupts poll, the pass starts over and checks
        // stop, sources and deadline afresh.
        if (ready <= 0) continue;
        bool handled = false;
        if ((fds.back().revents & POLLIN) != 0) {
            // Runs the property listeners on the thread that runs this loop, before any descriptor
            // call-out of the same pass.
            brevlo::coreaudio_model::deliverMainNotifications();
            handled = true;
        }
        for (std::size_t i = 0; i < armed.size(); ++i) {
            // poll reports hang-ups and errors without being asked. They count as readable, so
            // that the call-out can find out that the other end has closed.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            auto* descriptor = const_cast<ModelCFObject*>(armed[i]->descriptor);
            // CFFileDescriptor.h: call-backs are one-shot; CFFileDescriptorEnableCallBacks arms
            // them again.
            descriptor->enabled.fetch_and(~static_cast<CFOptionFlags>(kCFFileDescriptorReadCallBack));
            // The read bit is cleared before this call, so a call-out can arm itself again;
            // clearing it afterwards would undo that.
            descriptor->callout(reinterpret_cast<CFFileDescriptorRef>(descriptor), kCFFileDescriptorReadCallBack,
                                descriptor->info);
            handled = true;
        }
        // Tested before the handled case, so a stop made in a call-out is reported as stopped even
        // when returnAfterSourceHandled is set.
        if (loop.stopRequested.exchange(false)) return kCFRunLoopRunStopped;
        if (handled && returnAfterSourceHandled) return kCFRunLoopRunHandledSource;
    }
}

CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef, CFFileDescriptorNativeDescriptor fd, Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout, const CFFileDescriptorContext* context) {
    if (fd < 0 || callout == nullptr) breach("CFFileDescriptorCreate: no descriptor or no call-out");
    if (closeOnInvalidate) breach("CFFileDescriptorCreate: the model does not close descriptors it does not own");
    ModelCFObject* object = make(kFileDescriptor);
    object->fd = fd;
    object->callout = callout;
    // Of the context, the info pointer alone is kept, and no reference is taken on it: it must
    // stay valid for as long as the call-out can run.
    object->info = context != nullptr ? context->info : nullptr;
    return reinterpret_cast<CFFileDescriptorRef>(object);
}

void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes) {
    // Adds to the bits already set, so enabling twice has the same effect as enabling once.
    liveOfType(f, kFileDescriptor, "CFFileDescriptorEnableCallBacks")->enabled.fetch_or(callBackTypes);
}

void CFFileDescriptorInvalidate(CFFileDescriptorRef f) {
    // Takes the descriptor out of later poll sets but neither closes fd nor removes the source.
    // The source still counts as present, so the loop does not finish until CFRunLoopRemoveSource
    // is called.
    liveOfType(f, kFileDescriptor, "CFFileDescriptorInvalidate")->valid.store(false);
}

CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef, CFFileDescriptorRef f, CFIndex) {
    ModelCFObject* descriptor = liveOfType(f, kFileDescriptor, "CFFileDescriptorCreateRunLoopSource");
    ModelCFObject* source = make(kRunLoopSource);
    source->descriptor = descriptor;
    // Lets the caller release the descriptor while the source lives on. The new source is in no
    // loop until CFRunLoopAddSource is called.
    CFRetain(f);
    return reinterpret_cast<CFRunLoopSourceRef>(source);
}

}  // extern "C"

namespace brevlo::coreaudio_model {

// Dead objects remain in the registry, so the count is what tells them apart. A result other than
// 0 at exit is treated as a leak.
long liveCFObjects() {
    const std::lock_guard lock(registryMutex());
    long count = 0;
    for (const ModelCFObject* object : registry())
        if (!object->immortal && object->count.load() > 0) ++count;
    return count;
}

std::string describeLiveCFObjects() {
    const std::lock_guard lock(registryMutex());
    std::ostringstream out;
    for (const ModelCFObject* object : registry()) {
        if (object->immortal || object->count.load() <= 0) continue;
        // Entries start with a space, so the text can be appended to the leak line as it is, for
        // example ` CFString(refs=2,"tap") CFNumber(refs=1)`. The registry is unordered, so the
        // order of entries means nothing.
        out << ' ' << typeName(object->type) << "(refs=" << object->count.load();
        if (object->type == kString) out << ",\"" << object->text << '"';
        out << ')';
    }
    return out.str();
}

}  // namespace brevlo::coreaudio_model
