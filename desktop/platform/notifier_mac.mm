// macOS notifications through the UserNotifications framework. A click
// reaches the delegate, which runs the notification's action; the first
// notification asks for permission (a refusal shows nothing, quietly).

#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include <map>
#include <mutex>

#include "platform/notifier.hpp"

namespace {
std::mutex clicks_mutex;
std::map<std::string, std::function<void()>>& clicks() {
  static auto* map = new std::map<std::string, std::function<void()>>();  // lives with the process
  return *map;
}
}  // namespace

@interface NorvNotificationDelegate : NSObject <UNUserNotificationCenterDelegate>
@end

@implementation NorvNotificationDelegate
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completion {
  std::string id = response.notification.request.identifier.UTF8String;
  std::function<void()> click;
  {
    std::lock_guard lock(clicks_mutex);
    auto it = clicks().find(id);
    if (it != clicks().end()) click = it->second;
  }
  if (click) click();
  completion();
}
@end

namespace norv {

namespace {

class MacNotifier final : public Notifier {
 public:
  MacNotifier() : delegate_([[NorvNotificationDelegate alloc] init]) {
    UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
    center.delegate = delegate_;
    [center requestAuthorizationWithOptions:UNAuthorizationOptionAlert
                          completionHandler:^(BOOL, NSError*) {
                          }];
  }

  void notify(const std::string& title, const std::string& body, std::function<void()> on_click) override {
    @autoreleasepool {
      UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
      content.title = [NSString stringWithUTF8String:title.c_str()];
      content.body = [NSString stringWithUTF8String:body.c_str()];
      NSString* id = [[NSUUID UUID] UUIDString];
      if (on_click) {
        std::lock_guard lock(clicks_mutex);
        clicks()[id.UTF8String] = std::move(on_click);
      }
      UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:id content:content trigger:nil];
      [[UNUserNotificationCenter currentNotificationCenter] addNotificationRequest:request
                                                             withCompletionHandler:^(NSError*) {
                                                             }];
    }
  }

 private:
  NorvNotificationDelegate* delegate_;  // the center keeps only a weak reference
};

}  // namespace

std::shared_ptr<Notifier> system_notifier() { return std::make_shared<MacNotifier>(); }

}  // namespace norv
