// The macOS window: an NSWindow holding one WKWebView on the page.
//
// Threads: AppKit and WebKit are touched only on the main thread, which runs
// the application's event loop. Every Window method may be called from any
// thread: the work goes onto the main queue (dispatch_async), which the loop
// also serves while a dialog is open. `eval` never waits. The dialogs block
// a calling background thread until the dialog on the main thread has
// closed; called on the main thread (the closing handler runs inside
// windowShouldClose:) they run there directly as modal dialogs. Once the
// loop has ended nothing on the main queue runs any more: the process ends
// right after, and a caller still waiting ends with it.
//
// Bridge: the shared channel (app/bridge_channel.hpp) with the script
// message handler "norv" and its reply (WKScriptMessageHandlerWithReply):
// the channel's script is injected before the page's own, each message text
// from the page's own frame goes to the channel, and each reply text goes
// back to the page on the main thread.
//
// Appearance: nothing is forced, so the window and the page (its CSS asks
// for prefers-color-scheme) follow the system's light or dark appearance.

#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bridge_channel.hpp"
#include "app/page_server.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "window/mac_window.hpp"

@class NorvDockProgress;

namespace norv::mac_window {

constexpr const char* HANDLER = "norv";

std::string utf8(NSString* text) {
  const char* bytes = text ? text.UTF8String : nullptr;
  return bytes ? std::string(bytes) : std::string();
}

// Never nil: bytes that are no UTF-8 give the empty text.
NSString* ns(const std::string& text) {
  NSString* made = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
  return made ? made : @"";
}

void on_main(std::function<void()> task) {
  dispatch_async(dispatch_get_main_queue(), ^{
    task();
  });
}

// Everything the main thread's callbacks and the background threads share.
// Owned by shared_ptr so that a call arriving after the window closed finds
// it still there (with `closed` set).
struct Shared {
  std::unique_ptr<BridgeChannel> bridge;
  std::shared_ptr<PageServer> server;
  std::string origin;  // "http://127.0.0.1:{port}/"

  // Main thread only.
  NSWindow* window = nil;
  WKWebView* view = nil;
  WKUserContentController* content = nil;
  NorvDockProgress* dock_progress = nil;
  bool in_closing_handler = false;

  std::atomic<bool> closed{false};
  std::mutex mutex;  // guards `closing` and `dropped`
  std::function<bool()> closing;
  std::function<void(const std::vector<std::string>&)> dropped;

  // Asks the closing handler (main thread); false keeps the window open.
  bool may_close() {
    if (in_closing_handler) return false;  // its dialog is still open
    std::function<bool()> handler;
    {
      std::lock_guard lock(mutex);
      handler = closing;
    }
    if (!handler) return true;
    in_closing_handler = true;
    bool close = true;
    try {
      close = handler();
    } catch (const std::exception& e) {
      log::get("window")->warn("Kapatma işleyicisi başarısız: {}", e.what());
    }
    in_closing_handler = false;
    return close;
  }

  // The window is closing (main thread): the loop ends after this event.
  void end_loop() {
    closed = true;
    [NSApp stop:nil];
    // stop: takes effect once the loop has handled an event: give it one.
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSMakePoint(0, 0)
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:YES];
  }
};

// Runs `work` on the main thread and waits for its result; `fallback` when
// the window has closed.
template <class T>
T on_main_and_wait(const std::shared_ptr<Shared>& shared, std::function<T()> work, T fallback) {
  if ([NSThread isMainThread]) return work();
  if (shared->closed) return fallback;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  on_main([promise, work = std::move(work)] {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

// The file URLs on a drag's pasteboard (no other kind of URL), as paths.
NSDictionary* file_urls_only() { return @{NSPasteboardURLReadingFileURLsOnlyKey : @YES}; }

bool drags_files(id<NSDraggingInfo> info) {
  return [info.draggingPasteboard canReadObjectForClasses:@[ [NSURL class] ] options:file_urls_only()];
}

std::vector<std::string> dragged_paths(id<NSDraggingInfo> info) {
  std::vector<std::string> paths;
  NSArray* urls = [info.draggingPasteboard readObjectsForClasses:@[ [NSURL class] ] options:file_urls_only()];
  for (NSURL* url in urls) {
    if (url.isFileURL && url.path.length > 0) paths.emplace_back(url.path.fileSystemRepresentation);
  }
  return paths;
}

}  // namespace norv::mac_window

namespace mw = norv::mac_window;

// The page's messages. Only the page's own top frame is answered; the reply
// always goes back on the main thread, as WebKit wants it.
@interface NorvBridgeHandler : NSObject <WKScriptMessageHandlerWithReply>
- (instancetype)initWithShared:(std::weak_ptr<mw::Shared>)shared;
@end

@implementation NorvBridgeHandler {
  std::weak_ptr<mw::Shared> _shared;
}

- (instancetype)initWithShared:(std::weak_ptr<mw::Shared>)shared {
  if ((self = [super init])) _shared = std::move(shared);
  return self;
}

- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler {
  (void)userContentController;
  auto shared = _shared.lock();
  const std::string frame = mw::utf8(message.frameInfo.request.URL.absoluteString);
  if (!shared || shared->closed || !message.frameInfo.isMainFrame ||
      norv::page_navigation(shared->origin, frame) != norv::Navigation::allow) {
    replyHandler(nil, @"norv: refused");
    return;
  }
  const std::string text = [message.body isKindOfClass:[NSString class]] ? mw::utf8(message.body) : std::string();
  void (^reply)(id _Nullable, NSString* _Nullable) = replyHandler;
  shared->bridge->receive(text, [reply](std::string answer) {
    if ([NSThread isMainThread]) {  // refused at once, still inside this handler
      reply(mw::ns(answer), nil);
      return;
    }
    dispatch_async(dispatch_get_main_queue(), ^{
      reply(mw::ns(answer), nil);
    });
  });
}

@end

// Keeps the view on the page (frame_navigation): another web address opens
// in the default browser; the page in a new window, and anything else, is refused.
@interface NorvNavigationDelegate : NSObject <WKNavigationDelegate>
- (instancetype)initWithOrigin:(std::string)origin;
@end

@implementation NorvNavigationDelegate {
  std::string _origin;
}

- (instancetype)initWithOrigin:(std::string)origin {
  if ((self = [super init])) _origin = std::move(origin);
  return self;
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  (void)webView;
  NSURL* url = navigationAction.request.URL;
  WKFrameInfo* target = navigationAction.targetFrame;  // nil: a new window
  switch (norv::frame_navigation(_origin, mw::utf8(url.absoluteString), target == nil,
                                 target != nil && target.isMainFrame)) {
    case norv::Navigation::allow:
      decisionHandler(WKNavigationActionPolicyAllow);
      return;
    case norv::Navigation::open_outside:
      if (url) [[NSWorkspace sharedWorkspace] openURL:url];
      break;
    case norv::Navigation::refuse:
      break;
  }
  decisionHandler(WKNavigationActionPolicyCancel);
}

// The page's process ended (crashed or was ended by the system): load the
// page again; it asks for the state anew once loaded.
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  norv::log::get("window")->warn("Sayfanın süreci sona erdi; sayfa yeniden yükleniyor");
  [webView reload];
}

@end

// WKWebView takes drops of its own; the window answers for files instead.
@interface WKWebView (NorvDragging) <NSDraggingDestination>
@end

// The web view with the window's drop: dropped files and folders (file URLs
// only) go to the drop handler as paths, on a thread of their own, and the
// page never gets them; any other drag (text into a field) is the page's.
@interface NorvWebView : WKWebView
- (void)attachShared:(std::weak_ptr<mw::Shared>)shared;
@end

@implementation NorvWebView {
  std::weak_ptr<mw::Shared> _shared;
  BOOL _filesDragged;
}

- (void)attachShared:(std::weak_ptr<mw::Shared>)shared {
  _shared = std::move(shared);
  NSArray* types = self.registeredDraggedTypes ? self.registeredDraggedTypes : @[];
  if (![types containsObject:NSPasteboardTypeFileURL]) {
    [self registerForDraggedTypes:[types arrayByAddingObject:NSPasteboardTypeFileURL]];
  }
}

// Each drag message goes on to WKWebView only when WebKit implements it.
- (NSDragOperation)draggingEntered:(id<NSDraggingInfo>)sender {
  _filesDragged = mw::drags_files(sender) ? YES : NO;
  if (_filesDragged) return NSDragOperationCopy;
  return [WKWebView instancesRespondToSelector:_cmd] ? [super draggingEntered:sender] : NSDragOperationNone;
}

- (NSDragOperation)draggingUpdated:(id<NSDraggingInfo>)sender {
  if (_filesDragged) return NSDragOperationCopy;
  return [WKWebView instancesRespondToSelector:_cmd] ? [super draggingUpdated:sender] : NSDragOperationNone;
}

- (void)draggingExited:(id<NSDraggingInfo>)sender {
  if (_filesDragged) {
    _filesDragged = NO;
    return;
  }
  if ([WKWebView instancesRespondToSelector:_cmd]) [super draggingExited:sender];
}

- (BOOL)prepareForDragOperation:(id<NSDraggingInfo>)sender {
  if (_filesDragged) return YES;
  return [WKWebView instancesRespondToSelector:_cmd] ? [super prepareForDragOperation:sender] : NO;
}

- (BOOL)performDragOperation:(id<NSDraggingInfo>)sender {
  if (!_filesDragged) {
    return [WKWebView instancesRespondToSelector:_cmd] ? [super performDragOperation:sender] : NO;
  }
  std::vector<std::string> paths = mw::dragged_paths(sender);
  auto shared = _shared.lock();
  if (!shared || paths.empty()) return NO;
  std::function<void(const std::vector<std::string>&)> handler;
  {
    std::lock_guard lock(shared->mutex);
    handler = shared->dropped;
  }
  if (!handler) return NO;
  norv::start_thread("", [handler = std::move(handler), paths = std::move(paths)] { handler(paths); });
  return YES;
}

- (void)concludeDragOperation:(id<NSDraggingInfo>)sender {
  if (_filesDragged) {
    _filesDragged = NO;  // the drop was the window's, never the page's
    return;
  }
  if ([WKWebView instancesRespondToSelector:_cmd]) [super concludeDragOperation:sender];
}

@end

// The Dock tile while a send runs: the program's icon with a bar of its progress.
@interface NorvDockProgress : NSView
@property(nonatomic) double fraction;
@end

@implementation NorvDockProgress

- (void)drawRect:(NSRect)dirtyRect {
  (void)dirtyRect;
  const NSRect bounds = self.bounds;
  [[NSApp applicationIconImage] drawInRect:bounds];
  const CGFloat height = bounds.size.height * 0.12;
  const CGFloat inset = bounds.size.width * 0.1;
  const NSRect track = NSMakeRect(bounds.origin.x + inset, bounds.origin.y + height * 0.8,
                                  bounds.size.width - 2 * inset, height);
  [[NSColor colorWithCalibratedWhite:0.0 alpha:0.6] setFill];
  [[NSBezierPath bezierPathWithRoundedRect:track xRadius:height / 2 yRadius:height / 2] fill];
  NSRect bar = NSInsetRect(track, height * 0.15, height * 0.15);
  bar.size.width = std::max(bar.size.height, bar.size.width * std::clamp(self.fraction, 0.0, 1.0));
  [[NSColor whiteColor] setFill];
  [[NSBezierPath bezierPathWithRoundedRect:bar xRadius:bar.size.height / 2 yRadius:bar.size.height / 2] fill];
}

@end

// The closing veto: the close button, Cmd-W and the Window menu ask the
// closing handler first; the loop ends once the window has closed.
@interface NorvWindowDelegate : NSObject <NSWindowDelegate>
- (instancetype)initWithShared:(std::weak_ptr<mw::Shared>)shared;
@end

@implementation NorvWindowDelegate {
  std::weak_ptr<mw::Shared> _shared;
}

- (instancetype)initWithShared:(std::weak_ptr<mw::Shared>)shared {
  if ((self = [super init])) _shared = std::move(shared);
  return self;
}

- (BOOL)windowShouldClose:(NSWindow*)sender {
  (void)sender;
  auto shared = _shared.lock();
  return !shared || shared->may_close() ? YES : NO;
}

- (void)windowWillClose:(NSNotification*)notification {
  (void)notification;
  if (auto shared = _shared.lock()) shared->end_loop();
}

@end

// The application: Quit (Cmd-Q, and logging out) asks the closing handler
// as closing the window does; a click on the Dock icon brings the window back.
@interface NorvAppDelegate : NSObject <NSApplicationDelegate>
- (instancetype)initWithShared:(std::weak_ptr<mw::Shared>)shared;
@end

@implementation NorvAppDelegate {
  std::weak_ptr<mw::Shared> _shared;
}

- (instancetype)initWithShared:(std::weak_ptr<mw::Shared>)shared {
  if ((self = [super init])) _shared = std::move(shared);
  return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  (void)notification;
  // Started from the Quick Action's shell script, the program is not made
  // active by the system.
  [NSApp activateIgnoringOtherApps:YES];
  if (auto shared = _shared.lock(); shared && shared->window) [shared->window makeKeyAndOrderFront:nil];
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  (void)sender;
  auto shared = _shared.lock();
  if (!shared || shared->closed) return NSTerminateNow;
  return shared->may_close() ? NSTerminateNow : NSTerminateCancel;
}

// Quitting ends the process here, as the end of the window run does:
// background threads are detached and must not meet destroyed objects.
- (void)applicationWillTerminate:(NSNotification*)notification {
  (void)notification;
  norv::log::get("window")->info("Program kapatıldı");
  norv::log::flush();
  std::_Exit(0);
}

- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag {
  (void)sender;
  (void)flag;
  auto shared = _shared.lock();
  if (!shared || shared->closed || !shared->window) return YES;
  if (shared->window.isMiniaturized) [shared->window deminiaturize:nil];
  [shared->window makeKeyAndOrderFront:nil];
  return NO;
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  (void)sender;
  return NO;  // the run ends the process itself once the window has closed
}

@end

namespace norv {

namespace {

using mac_window::ns;
using mac_window::on_main;
using mac_window::on_main_and_wait;
using mac_window::Shared;

NSMenuItem* menu_item(NSString* title, SEL action, NSString* key,
                      NSEventModifierFlags modifiers = NSEventModifierFlagCommand) {
  NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:title action:action keyEquivalent:key];
  item.keyEquivalentModifierMask = modifiers;
  return item;
}

NSMenu* submenu(NSMenu* bar, NSString* title) {
  NSMenuItem* holder = [[NSMenuItem alloc] initWithTitle:title action:nil keyEquivalent:@""];
  NSMenu* menu = [[NSMenu alloc] initWithTitle:title];
  holder.submenu = menu;
  [bar addItem:holder];
  return menu;
}

// The application menu, and an Edit menu: without its items (and their
// shortcuts) copy and paste do not reach the page's fields on macOS.
void install_menus() {
  NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];

  NSMenu* app = submenu(bar, @"Norvane");
  [app addItem:menu_item(@"Norvane Hakkında", @selector(orderFrontStandardAboutPanel:), @"")];
  [app addItem:[NSMenuItem separatorItem]];
  NSMenu* services = submenu(app, @"Hizmetler");
  NSApp.servicesMenu = services;
  [app addItem:[NSMenuItem separatorItem]];
  [app addItem:menu_item(@"Norvane'yu Gizle", @selector(hide:), @"h")];
  [app addItem:menu_item(@"Diğerlerini Gizle", @selector(hideOtherApplications:), @"h",
                         NSEventModifierFlagCommand | NSEventModifierFlagOption)];
  [app addItem:menu_item(@"Tümünü Göster", @selector(unhideAllApplications:), @"", 0)];
  [app addItem:[NSMenuItem separatorItem]];
  [app addItem:menu_item(@"Norvane'dan Çık", @selector(terminate:), @"q")];

  NSMenu* edit = submenu(bar, @"Düzen");
  [edit addItem:menu_item(@"Geri Al", @selector(undo:), @"z")];
  [edit addItem:menu_item(@"Yinele", @selector(redo:), @"z", NSEventModifierFlagCommand | NSEventModifierFlagShift)];
  [edit addItem:[NSMenuItem separatorItem]];
  [edit addItem:menu_item(@"Kes", @selector(cut:), @"x")];
  [edit addItem:menu_item(@"Kopyala", @selector(copy:), @"c")];
  [edit addItem:menu_item(@"Yapıştır", @selector(paste:), @"v")];
  [edit addItem:menu_item(@"Tümünü Seç", @selector(selectAll:), @"a")];

  NSMenu* window = submenu(bar, @"Pencere");
  [window addItem:menu_item(@"Küçült", @selector(performMiniaturize:), @"m")];
  [window addItem:menu_item(@"Kapat", @selector(performClose:), @"w")];
  NSApp.windowsMenu = window;

  NSApp.mainMenu = bar;
}

class MacWindow final : public Window {
 public:
  MacWindow(const WindowOptions& options, BridgeCall bridge);
  MacWindow(const MacWindow&) = delete;
  MacWindow& operator=(const MacWindow&) = delete;

  void eval(const std::string& script) override;
  void destroy() override;
  void restore() override;
  void set_on_top(bool on_top) override;
  std::vector<std::string> open_files_dialog() override;
  std::optional<bool> confirm(const std::string& title, const std::string& text) override;
  void set_closing_handler(std::function<bool()> handler) override;
  void run() override;
  void set_title(const std::string& title) override;
  void set_progress(std::optional<double> fraction) override;
  bool is_active() override;
  void set_drop_handler(std::function<void(const std::vector<std::string>&)> handler) override;

 private:
  std::shared_ptr<Shared> shared_;
  // The delegates: AppKit and WebKit keep only weak references to them.
  NorvAppDelegate* app_delegate_ = nil;
  NorvWindowDelegate* window_delegate_ = nil;
  NorvNavigationDelegate* navigation_delegate_ = nil;
};

MacWindow::MacWindow(const WindowOptions& options, BridgeCall bridge) : shared_(std::make_shared<Shared>()) {
  if (![NSThread isMainThread]) throw std::logic_error("the window must be made on the main thread");
  shared_->bridge =
      std::make_unique<BridgeChannel>(std::move(bridge), options.operations, BridgeTransport::webkit_reply);

  std::filesystem::path page(options.page);
  shared_->server = PageServer::start(page.parent_path());
  shared_->origin = shared_->server->base_url();
  const std::string page_url = shared_->origin + page.filename().string();

  [NSApplication sharedApplication];
  [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
  NSWindow.allowsAutomaticWindowTabbing = NO;  // no tab bar items in the menus
  install_menus();
  app_delegate_ = [[NorvAppDelegate alloc] initWithShared:shared_];
  NSApp.delegate = app_delegate_;

  WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
  // Private mode: a store that keeps cookies and page storage in memory only.
  if (options.private_mode) configuration.websiteDataStore = [WKWebsiteDataStore nonPersistentDataStore];
  WKPreferences* preferences = configuration.preferences;
  preferences.javaScriptCanOpenWindowsAutomatically = NO;
  preferences.tabFocusesLinks = YES;                  // Tab reaches every control, as on the other systems
  preferences.fraudulentWebsiteWarningEnabled = NO;  // the page is local: nothing to look up

  WKUserContentController* content = configuration.userContentController;
  [content addUserScript:[[WKUserScript alloc] initWithSource:ns(shared_->bridge->page_script())
                                                injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                             forMainFrameOnly:YES]];
  [content addScriptMessageHandlerWithReply:[[NorvBridgeHandler alloc] initWithShared:shared_]
                               contentWorld:WKContentWorld.pageWorld
                                       name:ns(mac_window::HANDLER)];

  const NSRect frame = NSMakeRect(0, 0, options.width, options.height);
  NorvWebView* view = [[NorvWebView alloc] initWithFrame:frame configuration:configuration];
  view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
  view.allowsBackForwardNavigationGestures = NO;
  view.allowsMagnification = NO;
  navigation_delegate_ = [[NorvNavigationDelegate alloc] initWithOrigin:shared_->origin];
  view.navigationDelegate = navigation_delegate_;
  [view attachShared:shared_];
  (void)options.text_select;  // the page's own text stays selectable
  (void)options.background;   // the page draws its own, light or dark

  NSWindow* window = [[NSWindow alloc]
      initWithContentRect:frame
                styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                          NSWindowStyleMaskResizable
                  backing:NSBackingStoreBuffered
                    defer:NO];
  window.releasedWhenClosed = NO;
  window.title = ns(options.title);
  window.contentMinSize = NSMakeSize(options.min_width, options.min_height);
  window.backgroundColor = [NSColor windowBackgroundColor];
  window_delegate_ = [[NorvWindowDelegate alloc] initWithShared:shared_];
  window.delegate = window_delegate_;
  window.contentView = view;
  [window center];

  shared_->window = window;
  shared_->view = view;
  shared_->content = content;
  [view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(page_url)]]];
  [window makeKeyAndOrderFront:nil];
  [window makeFirstResponder:view];
}

void MacWindow::eval(const std::string& script) {
  on_main([shared = shared_, script] {
    if (shared->closed || !shared->view) return;
    // The script's own value is never needed; null is one WebKit can hand back.
    [shared->view evaluateJavaScript:ns(script + "\n;null")
                   completionHandler:^(id _Nullable, NSError* _Nullable error) {
                     if (error) {
                       log::get("window")->warn("Sayfada betik çalıştırılamadı: {}",
                                                mac_window::utf8(error.localizedDescription));
                     }
                   }];
  });
}

void MacWindow::destroy() {
  on_main([shared = shared_] {
    if (!shared->closed && shared->window) [shared->window close];
  });
}

void MacWindow::restore() {
  on_main([shared = shared_] {
    NSWindow* window = shared->window;
    if (shared->closed || !window) return;
    if (window.isMiniaturized) [window deminiaturize:nil];
    [NSApp unhide:nil];
    [NSApp activateIgnoringOtherApps:YES];
    [window makeKeyAndOrderFront:nil];
  });
}

void MacWindow::set_on_top(bool on_top) {
  on_main([shared = shared_, on_top] {
    NSWindow* window = shared->window;
    if (shared->closed || !window) return;
    window.level = on_top ? NSFloatingWindowLevel : NSNormalWindowLevel;
    if (on_top) [window orderFrontRegardless];
  });
}

std::vector<std::string> MacWindow::open_files_dialog() {
  std::function<std::vector<std::string>()> work = [shared = shared_]() {
    std::vector<std::string> paths;
    if (shared->closed || !shared->window) return paths;
    NSOpenPanel* panel = [NSOpenPanel openPanel];
    panel.canChooseFiles = YES;
    panel.canChooseDirectories = NO;
    panel.allowsMultipleSelection = YES;
    panel.title = @"Dosya ekle";
    panel.message = @"Dosya ekle";  // macOS 11 and later show the message, not the title
    panel.prompt = @"Ekle";
    [NSApp activateIgnoringOtherApps:YES];
    if ([panel runModal] == NSModalResponseOK) {
      for (NSURL* url in panel.URLs) {
        if (url.isFileURL && url.path.length > 0) paths.emplace_back(url.path.fileSystemRepresentation);
      }
    }
    return paths;
  };
  return on_main_and_wait<std::vector<std::string>>(shared_, std::move(work), {});
}

std::optional<bool> MacWindow::confirm(const std::string& title, const std::string& text) {
  std::function<std::optional<bool>()> work = [shared = shared_, title, text]() -> std::optional<bool> {
    if (shared->closed || !shared->window) return std::nullopt;
    NSAlert* alert = [[NSAlert alloc] init];
    alert.alertStyle = NSAlertStyleWarning;
    alert.messageText = ns(title);
    alert.informativeText = ns(text);
    [alert addButtonWithTitle:@"Hayır"];  // the first button is the default one (Return)
    [alert addButtonWithTitle:@"Evet"];
    [NSApp activateIgnoringOtherApps:YES];
    return [alert runModal] == NSAlertSecondButtonReturn;
  };
  return on_main_and_wait<std::optional<bool>>(shared_, std::move(work), std::nullopt);
}

void MacWindow::set_closing_handler(std::function<bool()> handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->closing = std::move(handler);
}

void MacWindow::set_title(const std::string& title) {
  on_main([shared = shared_, title] {
    if (!shared->closed && shared->window) shared->window.title = ns(title);
  });
}

void MacWindow::set_progress(std::optional<double> fraction) {
  on_main([shared = shared_, fraction] {
    if (shared->closed) return;
    NSDockTile* tile = NSApp.dockTile;
    if (!fraction) {
      tile.contentView = nil;
    } else {
      if (!shared->dock_progress) {
        shared->dock_progress =
            [[NorvDockProgress alloc] initWithFrame:NSMakeRect(0, 0, tile.size.width, tile.size.height)];
      }
      shared->dock_progress.fraction = *fraction;
      [shared->dock_progress setNeedsDisplay:YES];
      tile.contentView = shared->dock_progress;
    }
    [tile display];
  });
}

bool MacWindow::is_active() {
  std::function<bool()> work = [shared = shared_]() {
    return !shared->closed && shared->window && shared->window.isKeyWindow && NSApp.isActive;
  };
  return on_main_and_wait<bool>(shared_, std::move(work), false);
}

void MacWindow::set_drop_handler(std::function<void(const std::vector<std::string>&)> handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->dropped = std::move(handler);
}

void MacWindow::run() {
  if (![NSThread isMainThread]) throw std::logic_error("the window's loop must run on the main thread");
  if (!shared_->closed) [NSApp run];
  // Nothing may call back into the window once the run is over.
  [shared_->content removeScriptMessageHandlerForName:ns(mac_window::HANDLER)];
  shared_->view.navigationDelegate = nil;
  shared_->window.delegate = nil;
  NSApp.dockTile.contentView = nil;
  [NSApp.dockTile display];
  shared_->server->stop();
}

}  // namespace

std::unique_ptr<Window> create_mac_window(const WindowOptions& options, BridgeCall bridge) {
  return std::make_unique<MacWindow>(options, std::move(bridge));
}

}  // namespace norv
