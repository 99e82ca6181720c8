// Included before every file of the macOS compile check (clang -include):
// what the macOS SDK's Foundation and AppKit have and GNUstep 0.29 lacks or
// spells differently, declared as the SDK declares it, so that the program's
// Objective-C++ is checked against the SDK's names. For the check only.
#pragma once

#import <Cocoa/Cocoa.h>

// The SDK's literals: @YES and @NO box them, and C++ sees nullptr for nil.
#undef YES
#undef NO
#define YES __objc_yes
#define NO __objc_no
#undef nil
#define nil nullptr

#undef NS_UNAVAILABLE
#define NS_UNAVAILABLE __attribute__((unavailable))
#ifndef NS_NOESCAPE
#define NS_NOESCAPE __attribute__((noescape))
#endif

// CoreGraphics' rectangle, which NSRect is on macOS.
typedef NSRect CGRect;

NS_ASSUME_NONNULL_BEGIN

// NSDragging.h: a formal protocol on macOS, an informal one in GNUstep.
@protocol NSDraggingDestination <NSObject>
@optional
- (NSDragOperation)draggingEntered:(id<NSDraggingInfo>)sender;
- (NSDragOperation)draggingUpdated:(id<NSDraggingInfo>)sender;
- (void)draggingExited:(nullable id<NSDraggingInfo>)sender;
- (BOOL)prepareForDragOperation:(id<NSDraggingInfo>)sender;
- (BOOL)performDragOperation:(id<NSDraggingInfo>)sender;
- (void)concludeDragOperation:(nullable id<NSDraggingInfo>)sender;
- (void)draggingEnded:(id<NSDraggingInfo>)sender;
@end

// NSPasteboard.h
typedef NSString* NSPasteboardType;
typedef NSString* NSPasteboardReadingOptionKey;
APPKIT_EXPORT NSPasteboardType const NSPasteboardTypeFileURL;
APPKIT_EXPORT NSPasteboardType const NSPasteboardTypeURL;
APPKIT_EXPORT NSPasteboardReadingOptionKey const NSPasteboardURLReadingFileURLsOnlyKey;

@interface NSPasteboard (SdkReading)
- (nullable NSArray*)readObjectsForClasses:(NSArray<Class>*)classArray
                                   options:(nullable NSDictionary<NSPasteboardReadingOptionKey, id>*)options;
- (BOOL)canReadObjectForClasses:(NSArray<Class>*)classArray
                        options:(nullable NSDictionary<NSPasteboardReadingOptionKey, id>*)options;
@end

// NSApplication.h
@interface NSApplication (SdkActivation)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
- (NSApplicationActivationPolicy)activationPolicy;
@property (readonly, strong) NSDockTile* dockTile;
@end

// NSWindow.h
@interface NSWindow (SdkStyle)
- (void)setStyleMask:(NSWindowStyleMask)styleMask;
@property (class) BOOL allowsAutomaticWindowTabbing;
@end

// NSAlert.h
enum : NSUInteger {
  NSAlertStyleWarning = 0,
  NSAlertStyleInformational = 1,
  NSAlertStyleCritical = 2,
};

// NSEvent.h
enum : NSEventModifierFlags {
  NSEventModifierFlagCapsLock = NSAlphaShiftKeyMask,
  NSEventModifierFlagShift = NSShiftKeyMask,
  NSEventModifierFlagControl = NSControlKeyMask,
  NSEventModifierFlagOption = NSAlternateKeyMask,
  NSEventModifierFlagCommand = NSCommandKeyMask,
};
enum : NSUInteger {
  NSEventTypeApplicationDefined = NSApplicationDefined,
};

NS_ASSUME_NONNULL_END
