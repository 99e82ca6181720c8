// Declarations of the UserNotifications classes the macOS notifier uses, each
// line as Apple's framework declares it (UNUserNotificationCenter.h,
// UNNotificationContent.h, UNNotificationRequest.h, UNNotification.h,
// UNNotificationResponse.h, UNNotificationTrigger.h), for macOS 11 and later:
// the members the notifier uses and a few beside them; the rest of each class
// is left out. For the compile check only: nothing here is ever linked.
#pragma once

#import <Foundation/Foundation.h>

// From here to the matching END, pointers without a mark count as nonnull. Passing a literal nil
// for one draws a compiler warning, while trigger and the handlers' error are marked as possibly
// nil.
NS_ASSUME_NONNULL_BEGIN

typedef NS_OPTIONS(NSUInteger, UNAuthorizationOptions) {
  // Each option is one bit, so a caller joins them with OR: Sound | Alert is 2 | 4 = 6.
  UNAuthorizationOptionBadge = (1 << 0),
  UNAuthorizationOptionSound = (1 << 1),
  UNAuthorizationOptionAlert = (1 << 2),
  UNAuthorizationOptionCarPlay = (1 << 3),
  UNAuthorizationOptionCriticalAlert = (1 << 4),
  UNAuthorizationOptionProvidesAppNotificationSettings = (1 << 5),
  UNAuthorizationOptionProvisional = (1 << 6),
};

// A separate set of bits from the authorization options, although some names match. The values
// skip bit 2: List is 8 and Banner is 16, so Banner | Sound is 18.
typedef NS_OPTIONS(NSUInteger, UNNotificationPresentationOptions) {
  UNNotificationPresentationOptionBadge = (1 << 0),
  UNNotificationPresentationOptionSound = (1 << 1),
  UNNotificationPresentationOptionList = (1 << 3),
  UNNotificationPresentationOptionBanner = (1 << 4),
};

// The read-only form of the content. Code that builds a notification fills in the mutable subclass
// below, which can then be passed wherever this type is asked for.
@interface UNNotificationContent : NSObject <NSCopying, NSMutableCopying>
@property (nonatomic, readonly, copy) NSString* title;
@property (nonatomic, readonly, copy) NSString* subtitle;
@property (nonatomic, readonly, copy) NSString* body;
@property (nonatomic, readonly, copy) NSDictionary* userInfo;
@end

@interface UNMutableNotificationContent : UNNotificationContent
@property (nonatomic, copy) NSString* title;
// Redeclares the inherited readonly property as writable, which Objective-C allows in a subclass.
@property (nonatomic, copy) NSString* subtitle;
@property (nonatomic, copy) NSString* body;
@property (nonatomic, copy) NSDictionary* userInfo;
@end

@interface UNNotificationTrigger : NSObject <NSCopying>
@property (nonatomic, readonly) BOOL repeats;
- (instancetype)init NS_UNAVAILABLE;
@end

@interface UNNotificationRequest : NSObject <NSCopying>
@property (nonatomic, readonly, copy) NSString* identifier;
// Typed as the immutable class, so content read back from a request offers no setters to the
// compiler, even if a mutable object was passed in.
@property (nonatomic, readonly, copy) UNNotificationContent* content;
// A nil trigger asks for delivery at once instead of on a condition.
@property (nonatomic, readonly, copy, nullable) UNNotificationTrigger* trigger;
+ (instancetype)requestWithIdentifier:(NSString*)identifier
                              content:(UNNotificationContent*)content
                              trigger:(nullable UNNotificationTrigger*)trigger;
- (instancetype)init NS_UNAVAILABLE;
@end

@interface UNNotification : NSObject <NSCopying>
@property (nonatomic, readonly, copy) NSDate* date;
// The way back to what was posted: response.notification.request.identifier is the string that
// removeDeliveredNotificationsWithIdentifiers: takes.
@property (nonatomic, readonly, copy) UNNotificationRequest* request;
- (instancetype)init NS_UNAVAILABLE;
@end

@interface UNNotificationResponse : NSObject <NSCopying>
@property (nonatomic, readonly, copy) UNNotification* notification;
// Tells which action the user took. The data of the notification itself is reached through
// notification.request.content.userInfo.
@property (nonatomic, readonly, copy) NSString* actionIdentifier;
- (instancetype)init NS_UNAVAILABLE;
@end

@protocol UNUserNotificationCenterDelegate;

// Obtained through currentNotificationCenter, since init is unavailable and calling it fails to
// compile. The delegate is weak, so its owner has to keep it alive or callbacks stop arriving.
// Both delegate methods are optional, but one that is implemented must call its completion
// handler.
@interface UNUserNotificationCenter : NSObject
@property (nonatomic, nullable, weak) id<UNUserNotificationCenterDelegate> delegate;
+ (UNUserNotificationCenter*)currentNotificationCenter;
- (instancetype)init NS_UNAVAILABLE;
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options
                      completionHandler:(void (^)(BOOL granted, NSError* _Nullable error))completionHandler;
- (void)addNotificationRequest:(UNNotificationRequest*)request
         withCompletionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
- (void)removeDeliveredNotificationsWithIdentifiers:(NSArray<NSString*>*)identifiers;
@end

@protocol UNUserNotificationCenterDelegate <NSObject>
@optional
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions options))completionHandler;
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler;
@end

NS_ASSUME_NONNULL_END
