// Stand-in for the tap description class (type-checking only), Objective-C only as in the SDK.
#pragma once

#ifdef __OBJC__

#import <Foundation/Foundation.h>

typedef NS_ENUM(NSInteger, CATapMuteBehavior){CATapUnmuted = 0, CATapMuted = 1, CATapMutedWhenTapped = 2};

// The class is marked as available from 12.0 but the functions that create and destroy a tap from
// 14.2, so a check for the class alone does not cover them.
__attribute__((availability(macos, introduced = 12.0)))
@interface CATapDescription : NSObject

- (instancetype)init;
- (instancetype)initStereoMixdownOfProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initStereoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initMonoMixdownOfProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initMonoGlobalTapButExcludeProcesses:(NSArray<NSNumber*>*)processes;
- (instancetype)initWithProcesses:(NSArray<NSNumber*>*)processes
                     andDeviceUID:(NSString*)deviceUID
                       withStream:(NSInteger)stream;

@property(atomic, copy) NSString* name;
@property(atomic, copy) NSUUID* UUID;
// Holds Core Audio process object IDs, not process IDs. With exclusive set, the listed processes
// are the ones left out.
@property(atomic, copy) NSArray<NSNumber*>* processes;
@property(atomic, getter=isMono) BOOL mono;
@property(atomic, getter=isExclusive) BOOL exclusive;
@property(atomic, getter=isMixdown) BOOL mixdown;
// The name avoids private, a keyword in Objective-C++. The accessors are still isPrivate and
// setPrivate:.
@property(atomic, getter=isPrivate, setter=setPrivate:) BOOL privateTap;
// Despite its name the getter isMuted returns the enum, and both muting values are nonzero.
@property(atomic, getter=isMuted) CATapMuteBehavior muteBehavior;
@property(atomic, copy, nullable) NSString* deviceUID;
@property(atomic, copy, nullable) NSNumber* stream;

@end

#endif
