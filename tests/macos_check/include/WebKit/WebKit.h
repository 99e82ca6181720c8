// Declarations of the WebKit classes the macOS window uses, each line as
// Apple's WebKit framework declares it (WKWebView.h, WKWebViewConfiguration.h,
// WKUserContentController.h, WKUserScript.h, WKScriptMessage.h,
// WKScriptMessageHandler.h, WKScriptMessageHandlerWithReply.h,
// WKNavigationDelegate.h, WKNavigationAction.h, WKFrameInfo.h,
// WKPreferences.h, WKWebsiteDataStore.h, WKContentWorld.h), for macOS 11 and
// later: the members the window uses and a few beside them; the rest of each
// class is left out. For the compile check only: nothing here is ever linked.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

// Unmarked pointers up to the matching END are nonnull. The delegate's navigation arguments are
// null_unspecified instead, so the compiler neither promises a value nor asks for a check.
NS_ASSUME_NONNULL_BEGIN

@class WKNavigation;
// Declared ahead because WKFrameInfo, the navigation delegate and WKScriptMessage refer to the
// view, while the view's own interface needs the configuration and delegate types and so comes
// last.
@class WKWebView;

// WKContentWorld.h (macOS 11)
@interface WKContentWorld : NSObject
+ (instancetype)new NS_UNAVAILABLE;
- (instancetype)init NS_UNAVAILABLE;
// The world of the page's own scripts: globals set here are visible to the page, and the page can
// change what injected code sees.
@property (class, nonatomic, readonly) WKContentWorld* pageWorld;
// Shares the DOM with the page but not its JavaScript globals, so a handler registered only here
// can't be reached by the page's scripts.
@property (class, nonatomic, readonly) WKContentWorld* defaultClientWorld;
+ (WKContentWorld*)worldWithName:(NSString*)name;
// Nil for pageWorld and defaultClientWorld; set for worlds made by worldWithName:, which returns
// the same world for the same name.
@property (nullable, nonatomic, readonly, copy) NSString* name;
@end

// WKSecurityOrigin.h
@interface WKSecurityOrigin : NSObject
- (instancetype)init NS_UNAVAILABLE;
@property (nonatomic, readonly, copy) NSString* protocol;
@property (nonatomic, readonly, copy) NSString* host;
@property (nonatomic, readonly) NSInteger port;
@end

// WKFrameInfo.h
@interface WKFrameInfo : NSObject <NSCopying>
@property (nonatomic, readonly, getter=isMainFrame) BOOL mainFrame;
@property (nonatomic, readonly, copy) NSURLRequest* request;
@property (nonatomic, readonly) WKSecurityOrigin* securityOrigin;
// Weak, so a frame info that is kept doesn't keep the view alive, and this reads nil once the view
// is gone.
@property (nonatomic, readonly, weak, nullable) WKWebView* webView;
@end

// WKNavigationAction.h
typedef NS_ENUM(NSInteger, WKNavigationType) {
  // Counting starts at 0, so the values run from LinkActivated 0 to FormResubmitted 4. A zeroed
  // variable therefore reads as a link click, not as Other, which is -1.
  WKNavigationTypeLinkActivated,
  WKNavigationTypeFormSubmitted,
  WKNavigationTypeBackForward,
  WKNavigationTypeReload,
  WKNavigationTypeFormResubmitted,
  WKNavigationTypeOther = -1,
};

@interface WKNavigationAction : NSObject
@property (nonatomic, readonly, copy) WKFrameInfo* sourceFrame;
// Nil when the navigation asks for a new window, as a link with target="_blank" does. Since a
// message to nil returns NO, targetFrame.isMainFrame alone can't tell that case from a subframe.
@property (nullable, nonatomic, readonly, copy) WKFrameInfo* targetFrame;
@property (nonatomic, readonly) WKNavigationType navigationType;
@property (nonatomic, readonly, copy) NSURLRequest* request;
// An AppKit type, so the flags are tested with the NSEventModifierFlag constants.
@property (nonatomic, readonly) NSEventModifierFlags modifierFlags;
@property (nonatomic, readonly) NSInteger buttonNumber;
@end

// WKNavigationDelegate.h
typedef NS_ENUM(NSInteger, WKNavigationActionPolicy) {
  // Cancel is 0, so a zeroed policy refuses the navigation; Allow is 1 and Download is 2.
  WKNavigationActionPolicyCancel,
  WKNavigationActionPolicyAllow,
  WKNavigationActionPolicyDownload,
};

// The methods are optional, but an implemented policy method must call decisionHandler exactly
// once on each path, or WebKit raises an exception. The call may come later, after asynchronous
// work. When the web content process ends, the view stays without its page until something is
// loaded again.
@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
- (void)webView:(WKWebView*)webView didFinishNavigation:(null_unspecified WKNavigation*)navigation;
- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(null_unspecified WKNavigation*)navigation
                       withError:(NSError*)error;
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView;
@end

// WKScriptMessage.h
@interface WKScriptMessage : NSObject
@property (nonatomic, readonly, copy) id body;
@property (nullable, nonatomic, readonly, weak) WKWebView* webView;
// The frame that sent the message, which may be an embedded one; mainFrame and securityOrigin tell
// them apart. As body is a plain id, a receiver also has to check its class before using it as a
// string or dictionary.
@property (nonatomic, readonly, copy) WKFrameInfo* frameInfo;
@property (nonatomic, readonly, copy) NSString* name;
// Lets one handler object that is registered in several worlds tell which of them a message came
// from.
@property (nonatomic, readonly) WKContentWorld* world;
@end

@class WKUserContentController;

// WKScriptMessageHandler.h
@protocol WKScriptMessageHandler <NSObject>
@required
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message;
@end

// WKScriptMessageHandlerWithReply.h (macOS 11)
@protocol WKScriptMessageHandlerWithReply <NSObject>
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler;
// The replyHandler settles the promise that postMessage returned to the script: with a nil
// errorMessage it resolves to reply, otherwise it is rejected with that text.
@end

// WKUserScript.h
typedef NS_ENUM(NSInteger, WKUserScriptInjectionTime) {
  // AtDocumentStart runs once the document element exists but before other content loads, so it
  // suits code that page scripts rely on. AtDocumentEnd runs after parsing, though images and
  // other subresources may still be loading.
  WKUserScriptInjectionTimeAtDocumentStart,
  WKUserScriptInjectionTimeAtDocumentEnd,
};

// Fixed once made, as its properties are readonly and set through the initializers. The shorter
// initializer puts the script in pageWorld.
@interface WKUserScript : NSObject <NSCopying>
@property (nonatomic, readonly, copy) NSString* source;
@property (nonatomic, readonly) WKUserScriptInjectionTime injectionTime;
// With NO the script is injected into subframes too, including those of other origins.
@property (nonatomic, readonly, getter=isForMainFrameOnly) BOOL forMainFrameOnly;
- (instancetype)initWithSource:(NSString*)source
                 injectionTime:(WKUserScriptInjectionTime)injectionTime
              forMainFrameOnly:(BOOL)forMainFrameOnly;
- (instancetype)initWithSource:(NSString*)source
                 injectionTime:(WKUserScriptInjectionTime)injectionTime
              forMainFrameOnly:(BOOL)forMainFrameOnly
                inContentWorld:(WKContentWorld*)contentWorld;
@end

// WKUserContentController.h
@interface WKUserContentController : NSObject
@property (nonatomic, readonly, copy) NSArray<WKUserScript*>* userScripts;
- (void)addUserScript:(WKUserScript*)userScript;
- (void)removeAllUserScripts;
- (void)addScriptMessageHandler:(id<WKScriptMessageHandler>)scriptMessageHandler name:(NSString*)name;
- (void)addScriptMessageHandlerWithReply:(id<WKScriptMessageHandlerWithReply>)scriptMessageHandlerWithReply
                            contentWorld:(WKContentWorld*)contentWorld
                                    name:(NSString*)name;
- (void)removeScriptMessageHandlerForName:(NSString*)name;
- (void)removeScriptMessageHandlerForName:(NSString*)name contentWorld:(WKContentWorld*)contentWorld;
- (void)removeAllScriptMessageHandlers;
// The controller retains its handlers, so a handler that owns the web view forms a cycle until it
// is removed. Adding a second handler under the same name in the same world raises an exception.
// Removal without a contentWorld applies to pageWorld.
@end

// WKPreferences.h
@interface WKPreferences : NSObject
@property (nonatomic) CGFloat minimumFontSize;
// Starts as YES on macOS, so it has to be set to NO to stop scripts opening windows without a user
// action.
@property (nonatomic) BOOL javaScriptCanOpenWindowsAutomatically;
@property (nonatomic, getter=isFraudulentWebsiteWarningEnabled) BOOL fraudulentWebsiteWarningEnabled;
@property (nonatomic) BOOL tabFocusesLinks;
@property (nonatomic, getter=isElementFullscreenEnabled) BOOL elementFullscreenEnabled;
@end

// WKWebsiteDataStore.h
@interface WKWebsiteDataStore : NSObject
+ (instancetype)new NS_UNAVAILABLE;
- (instancetype)init NS_UNAVAILABLE;
+ (WKWebsiteDataStore*)defaultDataStore;
+ (WKWebsiteDataStore*)nonPersistentDataStore;
// YES for defaultDataStore, which writes to disk, and NO for nonPersistentDataStore, which keeps
// cookies and other site data in memory.
@property (nonatomic, readonly, getter=isPersistent) BOOL persistent;
@end

// WKWebViewConfiguration.h
@interface WKWebViewConfiguration : NSObject <NSCopying>
@property (nonatomic, strong) WKWebsiteDataStore* websiteDataStore;
// The view copies its configuration at creation, so replacing this property afterwards has no
// effect on it. The controller object itself is shared, so scripts and handlers can still be added
// through it.
@property (nonatomic, strong) WKUserContentController* userContentController;
@property (nonatomic, strong) WKPreferences* preferences;
@end

// WKNavigation.h
@interface WKNavigation : NSObject
@end

// WKWebView.h (macOS)
@interface WKWebView : NSView
@property (nonatomic, readonly, copy) WKWebViewConfiguration* configuration;
// Weak: the owner of the view must hold the delegate, or its policy decisions silently stop.
@property (nullable, nonatomic, weak) id<WKNavigationDelegate> navigationDelegate;
- (instancetype)initWithFrame:(CGRect)frame
                configuration:(WKWebViewConfiguration*)configuration NS_DESIGNATED_INITIALIZER;
- (nullable instancetype)initWithCoder:(NSCoder*)coder NS_DESIGNATED_INITIALIZER;
- (nullable WKNavigation*)loadRequest:(NSURLRequest*)request;
- (nullable WKNavigation*)reload;
// Nil until a first load has begun.
@property (nullable, nonatomic, readonly, copy) NSURL* URL;
- (void)evaluateJavaScript:(NSString*)javaScriptString
         completionHandler:(void (^_Nullable)(_Nullable id, NSError* _Nullable error))completionHandler;
@property (nonatomic) BOOL allowsBackForwardNavigationGestures;
@property (nonatomic) BOOL allowsMagnification;
@end

NS_ASSUME_NONNULL_END
