// The login view's initialization script. Plain text substitution fills the
// placeholders (see build_webview_init_script); everything else is fixed.
// It runs once per document in the top frame, before the page's scripts, and
// is the page's only way to the program: events leave as navigations to
// "velmora-login://event" carrying the view's secret, which stays inside this
// closure so that no other document can learn it.
R"JS((function () {
  'use strict';
  var BRIDGE_SECRET = __BRIDGE_SECRET__;
  var APP_VERSION = "__APP_VERSION__";
  var DEVICE_ID = __DEVICE_ID__;
  var WINDOW_LABEL = __WINDOW_LABEL__;
  var DISTRIBUTION_CHANNEL = __DISTRIBUTION_CHANNEL__;
  var WINDOWS_WINDOW_CONTROLS = __WINDOWS_WINDOW_CONTROLS__;
  var ALLOW_WINDOW_MINIMIZE = __ALLOW_WINDOW_MINIMIZE__;
  var ALLOW_WINDOW_MAXIMIZE = __ALLOW_WINDOW_MAXIMIZE__;
  var FORWARDED_KEYS = ['loginInfo', 'closeLoginWin', 'register', 'windowMovable', 'windowControl'];
  var STYLE_ID = 'velmora-windows-login-layout-stability';
  var userAgent = String(navigator.userAgent || '');
  var onWindows = userAgent.toLowerCase().indexOf('windows') >= 0;
  var own = Object.prototype.hasOwnProperty;

  function later(work) { setTimeout(work, 0); }

  document.addEventListener('contextmenu', function (event) { event.preventDefault(); }, true);

  if (onWindows) {
    document.addEventListener('click', function (event) {
      var node = event.target;
      while (node && !(node.nodeType === 1 && node.tagName.toLowerCase() === 'a' && node.hasAttribute('href'))) {
        node = node.parentNode;
      }
      if (!node) return;
      var target;
      try { target = new URL(node.getAttribute('href'), location.href); } catch (error) { return; }
      if ((target.protocol === 'http:' || target.protocol === 'https:') && target.origin !== location.origin) {
        event.preventDefault();
        window.open(target.href, '_blank', 'noopener,noreferrer');
      }
    }, true);
  }

  function osVersion() {
    var mac = /Mac OS X ([0-9_.]+)/.exec(userAgent);
    if (mac) return mac[1].replace(/_/g, '.');
    var windows = /Windows NT ([0-9.]+)/.exec(userAgent);
    if (windows) return windows[1];
    return String(navigator.platform || '');
  }
  var OS_VERSION = osVersion();
  var CLIENT_INFO = {
    code: 1000,
    errMsg: 'getClientInfo:ok',
    abtest: '',
    hostname: 'OrvaneVelmora',
    imei: DEVICE_ID,
    mid: OS_VERSION,
    model: userAgent.indexOf('Macintosh') >= 0 ? 'Mac' : String(navigator.platform || ''),
    osVersion: OS_VERSION,
    screen: screen.width + 'x' + screen.height,
    vendor: 'website',
    distributionChannel: DISTRIBUTION_CHANNEL,
    version: APP_VERSION,
    in: DEVICE_ID,
    isGuestMode: false
  };

  function forward(event) {
    var key = event && event.key;
    if (FORWARDED_KEYS.indexOf(key) < 0) return;
    if (event.from === 'WeChatLogin') return;
    var text = JSON.stringify(event === undefined ? {} : event);
    var address = 'velmora-login://event?payload=' + encodeURIComponent(text) +
      '&secret=' + encodeURIComponent(BRIDGE_SECRET);
    later(function () { window.location.href = address; });
  }

  var handlers = {};
  var bridge = {
    init: function () {},
    registerHandler: function (name, handler) {
      if (typeof handler === 'function') handlers[name] = handler;
    },
    callHandler: function (name, data, callback) {
      var answer;
      if (name === 'config') {
        answer = { code: 1000, errMsg: 'config:ok' };
      } else if (name === 'getClientInfo') {
        answer = JSON.parse(JSON.stringify(CLIENT_INFO));
      } else if (name === 'onTriggerWebEvent') {
        try {
          forward(data);
          answer = { code: 1000, errMsg: 'onTriggerWebEvent:ok' };
        } catch (error) {
          answer = { code: 1002, errMsg: error && error.message !== undefined ? error.message : String(error) };
        }
      } else {
        answer = { code: 1000, errMsg: name + ':ok' };
      }
      if (typeof callback === 'function') later(function () { callback(answer); });
    }
  };
  window.QuendalWebJavascriptBridge = bridge;
  window.QuendalWebViewJavascriptBridge = bridge;

  function dispatch(name, payload) {
    if (!own.call(handlers, name)) return;
    var handler = handlers[name];
    later(function () { handler(payload); });
  }
  window.__velmoraVmkDispatch = dispatch;
  window.__nimbraVmkDispatch = dispatch;
  window.__hasQuendalWebJavascriptBridgeInThisFile = true;
  window.__hasQuendalWebViewJavascriptBridgeInThisFile = true;

  function whenStructureLoaded(work) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', work, { once: true });
    else work();
  }

  if (onWindows && WINDOW_LABEL === 'account-login') {
    whenStructureLoaded(function () {
      if (document.getElementById(STYLE_ID)) return;
      var style = document.createElement('style');
      style.id = STYLE_ID;
      style.textContent = '.login-shell.embedded .login-primary { min-height: 375px !important; }';
      (document.head || document.documentElement).appendChild(style);
    });
  }

  if (WINDOWS_WINDOW_CONTROLS) {
    whenStructureLoaded(function () {
      var bar = document.createElement('div');
      bar.setAttribute('data-velmora-window-controls', '');
      bar.style.cssText = 'position:fixed;top:0;right:0;z-index:2147483647;display:flex';
      function control(action, label) {
        var button = document.createElement('button');
        button.type = 'button';
        button.textContent = label;
        button.addEventListener('click', function () {
          forward({ key: 'windowControl', from: WINDOW_LABEL, param: { action: action } });
        });
        bar.appendChild(button);
      }
      if (ALLOW_WINDOW_MINIMIZE) control('minimize', '\u2013');
      if (ALLOW_WINDOW_MAXIMIZE) control('toggleMaximize', '\u25a1');
      control('close', '\u00d7');
      document.body.appendChild(bar);
    });
  }
})();
)JS"
