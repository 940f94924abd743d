// Stand-in for the few Foundation classes used by Brevlo's macOS layer (type-checking only).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __OBJC__

// Gives Objective-C++ sources the scalar types, literals and few classes they need to be
// type-checked; plain C++ sees none of it.
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef bool BOOL;
#define YES __objc_yes
#define NO __objc_no
#define nil nullptr

// Written as typedef NS_ENUM(type, name) { ... }; the typedef takes the first half, and the braces
// complete the second.
#define NS_ENUM(_type, _name) \
    enum _name : _type _name; \
    enum _name : _type

// Without this attribute Clang objects to a class that has no superclass.
__attribute__((objc_root_class))
@interface NSObject
+ (instancetype)alloc;
- (instancetype)init;
@end

@interface NSString : NSObject
+ (nullable instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
// The characters live no longer than the string or the enclosing autorelease pool, so copy them to
// keep them.
@property(readonly) const char* UTF8String;
@end

@interface NSNumber : NSObject
+ (NSNumber*)numberWithUnsignedInt:(unsigned int)value;
+ (NSNumber*)numberWithLongLong:(long long)value;
@end

@interface NSUUID : NSObject
@property(readonly, copy) NSString* UUIDString;
@end

@interface NSArray<__covariant ObjectType> : NSObject
@property(readonly) NSUInteger count;
@end

@interface NSMutableArray<ObjectType> : NSArray<ObjectType>
+ (instancetype)arrayWithCapacity:(NSUInteger)numItems;
- (void)addObject:(ObjectType)anObject;
@end

#endif
