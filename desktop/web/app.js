// The window's page. It keeps no state that the program relies on: every
// snapshot pushed through window.norv.render is complete and the page draws
// from the latest one alone. User actions go back as bridge operations,
// called by name through window.norvBridge.call(name, ...args).
//
// Everything that comes from the snapshot is written with textContent or
// as a property value, never as markup.
(function () {
  "use strict";

  var SEARCH_DEBOUNCE_MS = 250;

  var root = document.getElementById("app");
  var latest = null;
  var readySent = false;
  // Transient input the user is typing; not part of the program's state.
  var drafts = { search: null, email: "", emailError: null, pickerQuery: null, speed: null, speedError: null };
  var searchTimers = {};  // per draft key: the pending debounced search
  var COPIED_MS = 2000;    // how long "Kopyalandı" stays on the copy button
  var copiedUrl = null;    // the link copied last, while its confirmation shows
  var copyFailed = false;
  var copiedTimer = null;
  var openPicker = null;  // the kind of the picker drawn last, or null
  var resumeShown = false;  // whether the last drawing offered a resume
  var confirmStop = false;  // the "stop the send?" question is open
  var openPanel = null;     // the header's panel that is open: "settings", "history" or null
  var drawnPanel = null;    // the panel drawn last
  var drawnView = "loading"; // the view drawn last (the initial markup stands for "loading")
  var spokenFacts = {};     // what the live regions have said, by fact key, as of the last drawing
  var copyCount = 0;        // copies made, so that a second copy is announced again
  var refusals = 0;         // refused additions of an address, likewise

  // ---- bridge ---------------------------------------------------------

  function bridge() {
    var b = window.norvBridge;
    return b && typeof b.call === "function" ? b : null;
  }

  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    var b = bridge();
    if (!b) return Promise.resolve(null);
    try {
      return Promise.resolve(b.call.apply(b, [name].concat(args))).catch(function () { return null; });
    } catch (e) {
      return Promise.resolve(null);
    }
  }

  function sendReady() {
    if (readySent || !bridge()) return;
    readySent = true;
    call("ready");
  }

  // ---- element helpers ------------------------------------------------

  // h("div.card", {onclick: fn, disabled: true}, child, "text", [children])
  function h(spec) {
    var parts = spec.split(".");
    var el = document.createElement(parts[0] || "div");
    if (parts.length > 1) el.className = parts.slice(1).join(" ");
    var start = 1;
    var attrs = arguments[1];
    if (attrs && typeof attrs === "object" && !(attrs instanceof Node) && !Array.isArray(attrs)) {
      start = 2;
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k.slice(0, 2) === "on") el.addEventListener(k.slice(2), v);
        else if (k === "text") el.textContent = String(v);
        else if (k === "value") el.value = String(v);
        else if (k === "disabled" || k === "checked" || k === "readOnly") el[k] = true;
        else el.setAttribute(k, v === true ? "" : String(v));
      });
    }
    for (var i = start; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  }

  function append(el, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(el, c); }); return; }
    el.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }

  // A search box whose text is kept in drafts[draftKey] across renders (the
  // state's `query` until typed in) and sent to `op` once typing pauses.
  function searchField(id, label, draftKey, query, op) {
    return h("input.input", {
      type: "search", id: id, placeholder: label, "aria-label": label, autocomplete: "off",
      value: drafts[draftKey] !== null ? drafts[draftKey] : str(query),
      oninput: function (e) {
        drafts[draftKey] = e.target.value;
        if (searchTimers[draftKey]) clearTimeout(searchTimers[draftKey]);
        searchTimers[draftKey] = setTimeout(function () {
          searchTimers[draftKey] = null;
          call(op, drafts[draftKey]);
        }, SEARCH_DEBOUNCE_MS);
      }
    });
  }

  function button(label, op, opts) {
    opts = opts || {};
    return h("button.btn" + (opts.kind ? "." + opts.kind : ""), {
      type: "button",
      id: opts.id,
      "data-op": op,
      disabled: !!opts.disabled,
      title: opts.title,
      "aria-label": opts.aria,
      "aria-describedby": opts.describedBy,
      onclick: opts.onclick || function () { call(op); }
    }, label);
  }

  function str(v) { return v === null || v === undefined ? "" : String(v); }
  function list(v) { return Array.isArray(v) ? v : []; }

  // ---- pieces shared by screens ---------------------------------------

  // Errors are spoken by the assertive live region (see facts()); a box that
  // is itself an alert would be spoken again at every drawing.
  function errorBox(text) {
    if (!text) return null;
    return h("div.alert.alert-error", { "data-part": "error" }, text);
  }

  // A name, address or title that may be cut with an ellipsis: a pointer
  // resting on a cut text shows it whole. No title is kept otherwise, so a
  // screen reader does not read the text twice.
  function clipped(spec, value, part) {
    var text = str(value);
    return h(spec, {
      text: text, "data-part": part,
      onmouseenter: function (e) { if (e.target.scrollWidth > e.target.clientWidth) e.target.title = text; },
      onmouseleave: function (e) { e.target.removeAttribute("title"); }
    });
  }

  // Tab reaches one item of `group` (the checked one, else the first); the
  // arrow keys, Home and End move among the items and call `move` with the
  // item reached. A radio group checks the item it moves to; a list box only
  // moves the focus, and Enter or Space choose.
  function roving(group, items, move) {
    var current = items.filter(function (el) {
      return el.getAttribute("aria-checked") === "true" || el.getAttribute("aria-selected") === "true";
    })[0] || items[0];
    items.forEach(function (el) { el.tabIndex = el === current ? 0 : -1; });
    group.addEventListener("keydown", function (e) {
      var at = items.indexOf(document.activeElement);
      if (at < 0) return;
      var to = { ArrowDown: at + 1, ArrowRight: at + 1, ArrowUp: at - 1, ArrowLeft: at - 1, Home: 0, End: items.length - 1 }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      to = (to + items.length) % items.length;
      items.forEach(function (el, i) { el.tabIndex = i === to ? 0 : -1; });
      items[to].focus();
      if (move) move(items[to]);
    });
    return group;
  }

  // The update banner, drawn from the state's `update` map alone:
  //   available   offer with notes: update now / later (`manual`: the
  //               download page / later; the user installs the package)
  //   waiting     a mandatory release waits for the running send
  //   downloading progress bar with the percent
  //   installing  the hand-over is under way
  //   error       the message, try again, the download page (and close
  //               when the release is optional)
  function updateBanner(u) {
    if (!u || typeof u !== "object") return null;
    var phase = str(u.phase);
    var version = str(u.version);
    var mandatory = !!u.mandatory;
    var body = [];
    var actions = [];
    var notes = u.notes ? h("p.notes", { text: str(u.notes) }) : null;
    var mandatoryNote = mandatory ? h("p", { "data-part": "update-mandatory", text: "Bu güncelleme zorunludur." }) : null;
    if (phase === "available" && u.manual) {
      // Installed by the user (Linux): the download page has the package.
      body.push(h("strong", { text: "Yeni sürüm hazır: " + version }), notes,
        h("p", { text: "Yeni sürümü indirme sayfasından kurun." }), mandatoryNote);
      actions.push(button("İndirme sayfasını aç", "open_download_page", { kind: "primary.small" }));
      if (!mandatory) actions.push(button("Sonra", "dismiss_update", { kind: "ghost.small" }));
    } else if (phase === "available") {
      body.push(h("strong", { text: "Yeni sürüm hazır: " + version }), notes, mandatoryNote);
      actions.push(button("Şimdi güncelle", "update_now", { kind: "primary.small" }));
      if (!mandatory) actions.push(button("Sonra", "dismiss_update", { kind: "ghost.small" }));
    } else if (phase === "waiting") {
      body.push(h("strong", { text: "Sürüm " + version + " gönderim bitince kurulacak." }), notes, mandatoryNote);
    } else if (phase === "downloading") {
      var pct = clampPercent(u.percent);
      body.push(h("strong", { text: "Sürüm " + version + " indiriliyor… %" + pct }), mandatoryNote);
      body.push(bar(pct, "Güncelleme indirme ilerlemesi"));
    } else if (phase === "installing") {
      body.push(h("strong", { text: "Sürüm " + version + " kuruluyor…" }),
        h("p", { text: "Norvane kurulum için kapanacak ve yeniden açılacak." }));
    } else if (phase === "error") {
      body.push(h("strong", { text: "Sürüm " + version + " kurulamadı." }));
      if (u.error) body.push(h("p", { "data-part": "update-error", text: str(u.error) }));
      body.push(mandatoryNote);
      actions.push(button("Tekrar dene", "update_now", { kind: "primary.small" }));
      actions.push(button("İndirme sayfasını aç", "open_download_page", { kind: "secondary.small" }));
      if (!mandatory) actions.push(button("Kapat", "dismiss_update", { kind: "ghost.small" }));
    } else {
      return null;
    }
    return h("aside.banner", { "data-part": "update", "data-phase": phase, "aria-label": "Güncelleme" },
      h("div.banner-body", body),
      actions.length ? h("div.banner-actions", actions) : null);
  }

  function clampPercent(v) {
    var n = Math.round(Number(v));
    if (!isFinite(n)) return 0;
    return Math.max(0, Math.min(100, n));
  }

  function bar(percent, label, valueText) {
    var fill = h("div.bar-fill");
    fill.style.width = percent + "%";
    return h("div.bar", { role: "progressbar", "aria-label": label, "aria-valuemin": "0", "aria-valuemax": "100",
      "aria-valuenow": String(percent), "aria-valuetext": valueText || "%" + percent }, fill);
  }

  // "4.2 MB" as it is spoken in Turkish: "4,2 MB".
  function spokenBytes(v) { return str(v).replace(/(\d)\.(\d)/g, "$1,$2"); }

  // What a screen reader reads for a send's progress bar:
  // "%35, 4,2 MB / 12 MB, yaklaşık 8 sn kaldı".
  function progressText(p, pct, running) {
    var bits = ["%" + pct];
    if (p && str(p.total)) bits.push(spokenBytes(p.done) + " / " + spokenBytes(p.total));
    var left = timeLeft(p, running);
    if (left) bits.push(left);
    return bits.join(", ");
  }

  function footer(s) {
    var bits = [];
    if (s.appVersion) bits.push("Sürüm " + str(s.appVersion));
    if (s.server) bits.push(str(s.server));
    return h("footer.footer", { text: bits.join(" · ") });
  }

  function brand() {
    return h("div.brand", h("span.logo", { "aria-hidden": "true", text: "N" }), h("span", { text: "Norvane" }));
  }

  // The system's keyring asks the user something before it stores the
  // session (a password for a new keyring), in a window of its own: until it
  // has its answer, this says what waits. Norvane goes on meanwhile.
  var KEYRING_TITLE = "Sistem anahtarlığı bir yanıt bekliyor";
  var KEYRING_TEXT = "Oturumunuzu saklamadan önce anahtarlık bir soru soruyor (ör. yeni bir anahtarlığın parolası). " +
    "Açılan pencereyi yanıtlayın; bu arada çalışmaya devam edebilirsiniz.";

  function keyringNotice(s) {
    if (!s.keyringWaiting) return null;
    return h("aside.banner", { "data-part": "keyring", "aria-label": "Anahtarlık" },
      h("div.banner-body", h("strong", { text: KEYRING_TITLE }), h("p", { text: KEYRING_TEXT })));
  }

  // ---- screens ---------------------------------------------------------

  function screenLoading(s) {
    return h("main.screen.screen-loading",
      h("div.spinner", { "aria-hidden": "true" }),
      h("h1.quiet", { text: "Hazırlanıyor…" }),
      waitingFiles(s));
  }

  // Files handed over before sign-in (command line, a later launch, a drop):
  // the user sees what waits for the send, and can take one out.
  function waitingFiles(s) {
    var files = list(s && s.files);
    if (!files.length) return null;
    return h("section.card.waiting", { "data-part": "waiting-files", "aria-labelledby": "waiting-title" },
      h("h2", { id: "waiting-title", text: "Gönderilmeyi bekleyen dosyalar (" + files.length + ")" }),
      h("ul.file-list", { role: "list", "aria-label": "Gönderilmeyi bekleyen dosyalar" }, files.map(fileRow)),
      h("p.muted.small", { text: "Giriş yaptıktan sonra gönderebilirsiniz." }));
  }

  // Row i's remove button: once the row is gone the focus goes to the row
  // that takes its place, else to the one before, else to "+ Dosya ekle".
  function fileRow(f, i) {
    var id = str(f && f.id);
    var name = str(f && f.name);
    return h("li.file", { role: "listitem", "data-id": id },
      clipped("span.file-name", name),
      h("span.file-size", { text: str(f && f.size) }),
      h("button.icon", {
        type: "button", id: "file-remove-" + i, "aria-label": name + " dosyasını kaldır", "data-op": "remove_file",
        "data-fallback": i > 0 ? "file-remove-" + (i - 1) : "add-files",
        onclick: function () { call("remove_file", id); }
      }, "×"));
  }

  function screenSignin(s) {
    return h("main.screen.screen-center",
      brand(),
      h("h1", { text: "Hoş geldiniz" }),
      h("p.muted", { text: "Dosya göndermek için Norvane hesabınızla giriş yapın. Giriş tarayıcınızda açılır." }),
      errorBox(s.error),
      button("Giriş yap", "login", { kind: "primary.wide" }),
      waitingFiles(s));
  }

  function screenConnecting(s) {
    return h("main.screen.screen-center",
      h("div.spinner", { "aria-hidden": "true" }),
      h("h1", { text: "Tarayıcıda giriş bekleniyor" }),
      h("p.muted", { text: "Açılan tarayıcı penceresinde girişi tamamlayın, ardından bu pencereye dönün." }),
      errorBox(s.error),
      button("Vazgeç", "cancel_login", { kind: "secondary.wide" }),
      waitingFiles(s));
  }

  function accountBar(s) {
    return h("header.topbar",
      brand(),
      h("div.account",
        clipped("span.email", s.email, "email"),
        button("Geçmiş", "open_history", { kind: "ghost.small", id: "open-history", title: "Geçmiş gönderimler",
          onclick: function () { showPanel("history"); } }),
        button("Ayarlar", "open_settings", { kind: "ghost.small", id: "open-settings",
          onclick: function () { showPanel("settings"); } }),
        button("Web", "open_web", { kind: "ghost.small", title: "Norvane'yi tarayıcıda aç" }),
        button("Çıkış", "logout", { kind: "ghost.small", title: "Oturumu kapat" })));
  }

  function workspaceSection(s) {
    var items = list(s.workspaces);
    var selected = str(s.workspaceId);
    var children = [h("h2", { text: "Çalışma alanı" })];

    if (s.soleWorkspace) {
      children.push(h("div.ws-sole", { text: str(s.workspaceName) }));
    } else {
      var input = searchField("ws-search", "Çalışma alanı ara", "search", s.workspaceQuery, "search_workspaces");
      children.push(input);
      // A list box: the arrow keys move among the workspaces, Enter, Space
      // or a click chooses one (choosing drops the recipients of another).
      var rows = items.map(function (w, i) {
        var id = str(w && w.id);
        var on = id === selected;
        return h("button.ws-item" + (on ? ".selected" : ""), {
          type: "button", role: "option", id: "ws-option-" + i,
          "data-id": id,
          "aria-selected": on ? "true" : "false",
          onclick: function () { call("select_workspace", id); }
        }, clipped("span.ws-name", w && w.name), on ? h("span.check", { text: "✓", "aria-hidden": "true" }) : null);
      });
      input.addEventListener("keydown", function (e) {
        if (e.key !== "ArrowDown" || !rows.length) return;
        e.preventDefault();
        (rows.filter(function (r) { return r.tabIndex === 0; })[0] || rows[0]).focus();
      });
      if (rows.length) children.push(roving(h("div.ws-list", { role: "listbox", id: "ws-list", "aria-label": "Çalışma alanı" }, rows), rows));
      else children.push(h("p.muted.small", { text: "Eşleşen çalışma alanı yok." }));
      var count = Number(s.workspaceCount) || 0;
      if (count > items.length) {
        children.push(h("p.muted.small", { text: count + " çalışma alanından " + items.length + " tanesi gösteriliyor; aramayı daraltın." }));
      }
    }

    var status = null;
    if (selected) {
      if (s.storageBlocked) {
        status = h("div.alert.alert-warn", { "data-part": "storage-blocked", role: "status" },
          "Bu çalışma alanı dosya kabul edemiyor: depolama bağlantısı gerekli. Yöneticinizden depolamayı bağlamasını isteyin.");
      } else if (s.workspaceReady) {
        status = h("div.status.ok", { "data-part": "ready" }, "Gönderime hazır");
      } else {
        status = h("div.status.wait", { "data-part": "checking" }, "Çalışma alanı denetleniyor…");
      }
    } else if (!s.soleWorkspace) {
      status = h("p.muted.small", { text: "Göndermek için bir çalışma alanı seçin." });
    }
    children.push(status);
    return h("section.card", { "data-part": "workspace" }, children);
  }

  function filesSection(s) {
    var files = list(s.files);
    var rows = files.map(fileRow);
    var skipped = list(s.skipped);
    var queued = Number(s.queued) || 0;
    return h("section.card", { "data-part": "files" },
      h("div.card-head", h("h2", { text: "Dosyalar" }), button("+ Dosya ekle", "pick_files", { kind: "secondary.small", id: "add-files" })),
      rows.length ? h("ul.file-list", { role: "list", "aria-label": "Gönderilecek dosyalar" }, rows)
        : h("p.muted.small.empty", { text: "Henüz dosya eklenmedi." }),
      rows.length > 1 && str(s.filesTotal) ? h("p.muted.small.files-total", { "data-part": "files-total",
        text: rows.length + " dosya · toplam " + str(s.filesTotal) }) : null,
      h("p.muted.small.drop-hint", { text: "Dosya ve klasörleri pencereye sürükleyip bırakarak da ekleyebilirsiniz." }),
      skipped.length ? h("div.alert.alert-warn.small", { "data-part": "skipped" },
        h("strong", { text: "Eklenemeyenler:" }),
        h("ul", { role: "list", "aria-label": "Eklenemeyenler" }, skipped.map(function (t) { return h("li", { role: "listitem", text: str(t) }); }))) : null,
      queued > 0 ? h("p.muted.small", { "data-part": "queued", text: queued + " dosya sonraki gönderim için sırada." }) : null);
  }

  function expirySection(s) {
    var days = Number(s.days);
    var options = list(s.expiryOptions).map(function (d) {
      var on = Number(d) === days;
      return h("button.chip" + (on ? ".selected" : ""), {
        type: "button", role: "radio", id: "days-" + str(d), "data-days": str(d), "aria-checked": on ? "true" : "false",
        onclick: function () { call("set_days", d); }
      }, str(d) + " gün");
    });
    // One of many: a radio group, whose arrow keys choose as they move.
    var group = roving(h("div.chips", { role: "radiogroup", "aria-label": "Bağlantı süresi" }, options), options,
      function (el) { call("set_days", Number(el.getAttribute("data-days"))); });
    return h("section.card", { "data-part": "expiry" },
      h("h2", { text: "Bağlantı süresi" }),
      group,
      list(s.recipients).length ? h("p.muted.small", { "data-part": "no-link",
        text: "Alıcılara gönderirken bağlantı oluşturulmaz; dosyalar alıcılara e-postayla ulaşır." })
        : h("p.muted.small", { "data-part": "expiry-note", text: "Bağlantı " + days + " gün sonra kullanılamaz olur." }));
  }

  var PICKER_BUTTONS = [
    { kind: "TEAM", label: "Takımlar", aria: "Takımlardan alıcı seç" },
    { kind: "USER", label: "Üyeler", aria: "Üyelerden alıcı seç" },
    { kind: "RECENT", label: "Son gönderilenler", aria: "Son gönderilenlerden alıcı seç" }
  ];

  function recipientsSection(s) {
    var recips = list(s.recipients).map(function (r, i) {
      var key = str(r && r.key);
      var label = str(r && r.label);
      return h("li.tag", { role: "listitem", "data-key": key },
        clipped("span", label),
        h("button.icon", {
          type: "button", id: "recipient-remove-" + i, "aria-label": label + " alıcısını kaldır",
          "data-op": "remove_recipient", "data-fallback": i > 0 ? "recipient-remove-" + (i - 1) : "email-input",
          onclick: function () { call("remove_recipient", key); }
        }, "×"));
    });
    var weight = Number(s.recipientWeight) || 0;
    var max = Number(s.maxRecipients) || 0;
    // A text field rather than type=email: browsers rewrite such values
    // (international domains) and refuse the trailing "," or ";" people type.
    var input = h("input.input", {
      type: "text", inputmode: "email", id: "email-input", placeholder: "ornek@firma.com",
      "aria-label": "Alıcı e-posta adresi", autocomplete: "off", autocapitalize: "off", spellcheck: "false",
      "aria-invalid": drafts.emailError ? "true" : null,
      "aria-describedby": drafts.emailError ? "email-error" : null,
      value: drafts.email,
      oninput: function (e) {
        drafts.email = e.target.value;
        if (drafts.emailError) {
          drafts.emailError = null;
          var shown = document.getElementById("email-error");
          if (shown) shown.remove();
          e.target.removeAttribute("aria-invalid");
          e.target.removeAttribute("aria-describedby");
        }
      },
      onkeydown: function (e) { if (e.key === "Enter") { e.preventDefault(); addEmail(); } }
    });
    var pickers = s.workspaceId ? h("div.pick-row", { role: "group", "aria-label": "Listeden seç" },
      PICKER_BUTTONS.map(function (b) {
        return button(b.label, "open_picker", { kind: "ghost.small", id: "open-picker-" + b.kind, title: b.aria,
          onclick: function () { call("open_picker", b.kind); } });
      })) : null;
    return h("section.card", { "data-part": "recipients" },
      h("div.card-head", h("h2", { text: "Alıcılar" }),
        h("span.weight.muted.small" + (max && weight >= max ? ".full" : ""), {
          "data-part": "recipient-weight", title: "Alıcı sayısı / en fazla", text: weight + " / " + max })),
      h("p.muted.small", { text: "Alıcı eklerseniz bağlantı yerine dosyalar alıcılara e-postayla gönderilir." }),
      recips.length ? h("ul.tags", { role: "list", "aria-label": "Seçilen alıcılar" }, recips) : null,
      h("div.row", input, button("Ekle", "add_email", { kind: "secondary.small", id: "email-add", onclick: addEmail })),
      drafts.emailError ? h("p.field-error", { id: "email-error", "data-part": "email-error", text: drafts.emailError }) : null,
      pickers);
  }

  // Adds the typed address; resolves to true when it was taken (or listed already).
  // The field may hold several addresses at once (pasted from a mail, one per
  // line or separated by "," or ";"): each is added on its own, and those
  // refused stay in the field with the first refusal's message.
  function addEmail() {
    var text = drafts.email;
    var parts = text.split(/[\s,;]+/).filter(function (p) { return p !== ""; });
    if (parts.length < 2) parts = [text];
    var refused = [];
    var message = null;
    return parts.reduce(function (done, part) {
      return done.then(function () {
        return call("add_email", part).then(function (result) {
          if (result === null || result === undefined) return;
          refused.push(part);
          if (message === null) message = String(result);
        });
      });
    }, Promise.resolve()).then(function () {
      var taken = refused.length === 0;
      if (drafts.email === text) drafts.email = taken ? "" : refused.join(", ");
      drafts.emailError = message;
      if (message !== null) refusals += 1;
      redraw();
      return taken;
    });
  }

  // An address still in the field goes with the send: it is added first, and
  // a refused one stops the send with its message instead of being dropped.
  function startSend() {
    if (!drafts.email.trim()) { call("start"); return; }
    addEmail().then(function (taken) {
      if (taken) call("start");
      else focusById("email-input");
    });
  }

  // While an update downloads or is handed to its installer, the program
  // may end at any moment: no send starts then.
  function updateHoldsSends(s) {
    var u = s.update;
    return !!u && typeof u === "object" && (u.phase === "downloading" || u.phase === "installing");
  }

  function canSend(s) {
    return list(s.files).length > 0 && !!s.workspaceId && !!s.workspaceReady && !s.storageBlocked &&
      !updateHoldsSends(s);
  }

  function sendHeldNote(s) {
    return updateHoldsSends(s) ?
      h("p.send-held.muted.small", { id: "send-held", "data-part": "send-held", text: "Güncelleme bitene kadar gönderim yapılamaz." }) : null;
  }

  function resumeOffer(s) {
    return s.resume && typeof s.resume === "object" ? s.resume : null;
  }

  // The send that an earlier run left unfinished: resume it, or drop it.
  // A file that changed since is named, and only dropping is offered.
  function resumeSection(s) {
    var r = resumeOffer(s);
    if (!r) return null;
    var count = Number(r.count) || 0;
    return h("section.card.resume", { "data-part": "resume", "aria-labelledby": "resume-head" },
      h("h2", { id: "resume-head", text: "Yarım kalan gönderim" }),
      h("p", { "data-part": "resume-summary", text: count + " dosya, " + str(r.left) + " kaldı." }),
      r.error ? h("div.alert.alert-error", { "data-part": "resume-error" }, str(r.error)) :
        h("p.muted.small", { text: "Program kapanmadan önce başlayan gönderim kaldığı yerden sürdürülebilir." }),
      h("div.actions",
        r.error ? null : button("Yarım kalan gönderimi sürdür", "resume", { kind: "primary.wide", id: "resume-send",
          disabled: updateHoldsSends(s), describedBy: updateHoldsSends(s) ? "send-held" : undefined }),
        button("Vazgeç", "discard_resume", { kind: "secondary.wide", id: "resume-discard" })));
  }

  function screenSelect(s) {
    var toRecipients = list(s.recipients).length > 0;
    return h("main.screen.screen-form",
      h("h1.visually-hidden", { text: "Dosya gönder" }),
      accountBar(s),
      errorBox(s.error),
      resumeSection(s),
      workspaceSection(s),
      filesSection(s),
      expirySection(s),
      recipientsSection(s),
      h("div.actions.sticky",
        button(toRecipients ? "Alıcılara gönder" : "Gönder", "start", { kind: "primary.wide", disabled: !canSend(s), onclick: startSend,
          describedBy: updateHoldsSends(s) ? "send-held" : undefined }),
        sendHeldNote(s)),
      footer(s));
  }

  // "2 dk 5 sn", "45 sn", "1 sa 10 dk": the time a send still needs.
  function duration(seconds) {
    var n = Math.max(1, Math.round(Number(seconds)));
    if (n < 60) return n + " sn";
    if (n < 3600) {
      var m = Math.floor(n / 60), sec = n % 60;
      return m + " dk" + (m < 10 && sec ? " " + sec + " sn" : "");
    }
    var hours = Math.floor(n / 3600), mins = Math.round((n % 3600) / 60);
    if (mins === 60) { hours += 1; mins = 0; }
    return hours + " sa" + (mins ? " " + mins + " dk" : "");
  }

  // "yaklaşık 2 dk 5 sn kaldı", once the program has a steady figure.
  function timeLeft(p, running) {
    if (!p || !running || !p.speed) return null;
    var left = Number(p.secondsLeft);
    if (p.secondsLeft === null || p.secondsLeft === undefined || !isFinite(left) || left <= 0) return null;
    return "yaklaşık " + duration(left) + " kaldı";
  }

  // Speed and time left, once the program has a steady figure.
  function rateText(p, running) {
    if (!p || !running || !p.speed) return null;
    var left = timeLeft(p, running);
    return str(p.speed) + (left ? " · " + left : "");
  }

  function rateLine(p, running) {
    var text = rateText(p, running);
    return text ? h("p.rate", { "data-part": "rate", text: text }) : null;
  }

  function screenUploading(s) {
    var p = s.progress && typeof s.progress === "object" ? s.progress : null;
    var pct = clampPercent(p ? p.percent : 0);
    var failed = !!s.error;
    var paused = !failed && isPaused(s);
    var queued = Number(s.queued) || 0;
    var stop = button("Durdur", "stop", { kind: "stop.wide", id: "stop-send", onclick: function () { confirmStop = true; redraw(); } });
    return h("main.screen.screen-center",
      h("h1", { text: failed ? "Gönderim durdu" : paused ? "Duraklatıldı" : "Gönderiliyor" }),
      h("div.progress", { "data-part": "progress" },
        h("div.progress-head", h("span.percent", { text: "%" + pct }),
          p ? h("span.bytes", { text: str(p.done) + " / " + str(p.total) }) : null),
        bar(pct, "Gönderim ilerlemesi", progressText(p, pct, !failed && !paused)),
        rateLine(p, !failed && !paused),
        p && p.name ? clipped("p.muted.small.file-name", p.name) : null),
      errorBox(s.error),
      s.journalFailed ? h("p.alert.alert-warn", { role: "status", "data-part": "journal-failed",
        text: "Gönderim kaydı yazılamadı: program kapanırsa bu gönderim kaldığı yerden sürdürülemez, baştan başlaması gerekir." }) : null,
      queued > 0 ? h("p.muted.small", { "data-part": "queued", text: queued + " dosya sonraki gönderim için sırada." }) : null,
      paused ? h("p.muted.small", { "data-part": "paused",
        text: "Gönderim duraklatıldı. Program kapansa da sonra kaldığı yerden sürdürülebilir." }) : null,
      failed ? h("div.actions",
        s.canRetry ? button("Tekrar dene", "retry", { kind: "primary.wide" }) : null,
        button("Dosya listesine dön", "reset", { kind: "secondary.wide" }))
        : paused ? h("div.actions",
          // "pausing": the parts are still being stopped.
          button("Sürdür", "continue_send", { kind: "primary.wide", id: "continue-send", disabled: s.paused !== true }),
          stop)
        : h("div.actions",
          button("Duraklat", "pause", { kind: "secondary.wide", id: "pause-send" }),
          stop));
  }

  function isPaused(s) { return s.paused === true || s.paused === "pausing"; }

  // The question before a running send is stopped: a dialog over the
  // progress, "Devam et" first so that Enter never stops by accident.
  function stopDialog() {
    function cancel() { confirmStop = false; redraw(); focusById("stop-send"); }
    return h("div.overlay.center", { "data-part": "stop-confirm" },
      h("div.sheet.dialog", { role: "alertdialog", "aria-labelledby": "stop-title", "aria-describedby": "stop-text",
        onkeydown: function (e) { if (e.key === "Escape") { e.preventDefault(); cancel(); } } },
        h("h1", { id: "stop-title", text: "Gönderim durdurulsun mu?" }),
        h("p.muted", { id: "stop-text", text: "Dosyalarınız listede kalır; istediğinizde yeniden gönderebilirsiniz." }),
        h("div.row.end",
          button("Devam et", "stop_cancel", { kind: "ghost", id: "stop-cancel", onclick: cancel }),
          button("Evet, durdur", "reset", { kind: "danger", id: "stop-confirm", onclick: function () { confirmStop = false; call("reset"); } }))));
  }

  // A copy's outcome, shown by `show(ok)` until COPIED_MS have passed and
  // `clear()` takes it back; each copy counts, so that it is said again.
  function showCopy(ok, show, clear) {
    copyCount += 1;
    show(ok);
    if (copiedTimer) clearTimeout(copiedTimer);
    copiedTimer = setTimeout(function () { copiedTimer = null; clear(); redraw(); }, COPIED_MS);
    redraw();
  }

  function copyUrl(url) {
    copyText(url, function (ok) {
      showCopy(ok, function (ok) { copiedUrl = ok ? url : null; copyFailed = !ok; },
        function () { copiedUrl = null; copyFailed = false; });
    }, fallbackCopy);
  }

  function fallbackCopy() {
    var field = document.getElementById("share-url");
    if (!field) return false;
    field.focus();
    field.select();
    try { return document.execCommand("copy"); } catch (e) { return false; }
  }

  function screenDone(s) {
    var url = s.url ? str(s.url) : "";
    var body;
    if (url) {
      body = h("div.share", { "data-part": "link" },
        h("input.input.mono", { id: "share-url", readOnly: true, value: url, "aria-label": "İndirme bağlantısı",
          onfocus: function (e) { e.target.select(); } }),
        button(copiedUrl === url ? "Kopyalandı" : "Kopyala", "copy", { kind: "primary", id: "copy-link",
          aria: copiedUrl === url ? "Kopyalandı" : "Bağlantıyı kopyala", onclick: function () { copyUrl(url); } }));
    } else {
      body = h("div.sent-box", { "data-part": "sent" },
        h("p.sent", { text: (Number(s.sentTo) || 0) + " alıcıya gönderildi." }),
        h("p.muted.small", { text: "Alıcılar dosyalarınızı e-postayla alacak." }));
    }
    var queued = Number(s.queued) || 0;
    return h("main.screen.screen-center",
      h("div.done-mark", { "aria-hidden": "true", text: "✓" }),
      h("h1", { text: "Gönderim tamamlandı" }),
      s.title ? h("p.muted.title", { text: str(s.title) }) : null,
      body,
      h("p.copied", { "data-part": "copied",
        text: url && copiedUrl === url ? "Bağlantı panoya kopyalandı." : copyFailed ? "Kopyalanamadı; bağlantıyı seçip kendiniz kopyalayın." : "" }),
      queued > 0 ? h("p.muted.small", { "data-part": "queued", text: queued + " dosya sonraki gönderim için sırada." }) : null,
      h("div.actions",
        button("Aktarım sayfasını aç", "open_transfer", { kind: "secondary.wide" }),
        button("Yeni gönderim", "reset", { kind: "ghost.wide" })));
  }


  // ---- recipient picker (a dialog over the select screen) -------------------

  function pickerRows(p) {
    var items = list(p.items);
    var selectable = items.filter(function (r) { return r && !r.disabled; });
    var allOn = selectable.length > 0 && selectable.every(function (r) { return r.selected; });
    return h("div.picker-rows",
      h("label.picker-row.head",
        h("input", { type: "checkbox", id: "picker-all", "data-op": "picker_toggle_page", checked: allOn,
          disabled: selectable.length === 0,
          onchange: function (e) { call("picker_toggle_page", e.target.checked); } }),
        h("span", { text: "Bu sayfadakilerin tümü" })),
      h("div.picker-list", { role: "list", "aria-label": str(p.title) }, items.map(function (r, i) {
        var key = str(r && r.key);
        return h("div.picker-item", { role: "listitem" }, h("label.picker-row" + (r.disabled ? ".disabled" : ""), { "data-key": key },
          h("input", { type: "checkbox", id: "picker-row-" + i, checked: !!(r.selected || r.added), disabled: !!r.disabled,
            onchange: function (e) { call("picker_toggle", key, e.target.checked); } }),
          h("span.picker-text", clipped("span.primary", r.primary),
            r.secondary ? clipped("span.secondary", r.secondary) : null),
          r.added ? h("span.badge", { text: "Eklendi" }) : null));
      })));
  }

  function pickerOverlay(p, s) {
    if (!p || typeof p !== "object") return null;
    var items = list(p.items);
    var page = Number(p.page) || 1;
    var pageCount = Math.max(1, Number(p.pageCount) || 1);
    var max = Number(s.maxRecipients) || 0;
    var total = Number(p.total) || 0;
    var selected = Number(p.selectedCount) || 0;
    var search = searchField("picker-search", str(p.search), "pickerQuery", p.query, "picker_search");
    var body = [];
    if (p.loading) {
      body.push(h("div.picker-state", h("div.spinner", { "aria-hidden": "true" }), h("span.muted", { text: "Yükleniyor…" })));
    } else {
      // A failed load keeps the rows it had before under its message.
      if (p.error) body.push(h("div.alert.alert-error", { "data-part": "picker-error", text: str(p.error) }));
      if (items.length) body.push(pickerRows(p));
      else if (!p.error) body.push(h("p.muted.picker-state", { "data-part": "picker-empty", text: str(p.empty) }));
    }
    return h("div.overlay", { "data-part": "picker" },
      h("div.sheet", { role: "dialog", "aria-labelledby": "picker-title" },
        h("div.card-head", h("h1", { id: "picker-title", text: str(p.title) }),
          h("button.icon", { type: "button", id: "picker-x", "aria-label": "Kapat", "aria-keyshortcuts": "Escape", "data-op": "picker_close",
            onclick: closePicker }, "×")),
        p.description ? h("p.muted.small", { text: str(p.description) }) : null,
        search,
        body,
        pageCount > 1 ? h("nav.pager", { "aria-label": "Sayfalar" },
          button("‹ Önceki", "picker_page", { kind: "ghost.small", id: "picker-prev", disabled: page <= 1 || !!p.loading,
            onclick: function () { call("picker_page", page - 1); } }),
          h("span.muted.small", { text: page + " / " + pageCount }),
          button("Sonraki ›", "picker_page", { kind: "ghost.small", id: "picker-next", disabled: page >= pageCount || !!p.loading,
            onclick: function () { call("picker_page", page + 1); } })) : null,
        h("p.muted.small.picker-total", { "data-part": "picker-total",
          text: selected + " seçili · toplam " + total + " / " + max + " alıcı" }),
        p.overLimit ? h("p.field-error", { "data-part": "over-limit",
          text: "Seçilenlerle " + total + " alıcı olur; bir gönderide en çok " + max + " alıcı olabilir." }) : null,
        h("div.row.end",
          button("Vazgeç", "picker_close", { kind: "ghost", id: "picker-cancel", onclick: closePicker }),
          button(selected > 0 ? "Seçilenleri ekle (" + selected + ")" : "Ekle", "picker_confirm",
            { kind: "primary", id: "picker-confirm", disabled: selected === 0 || !!p.overLimit }))));
  }

  // ---- the header's panels (dialogs over the select screen) ----------------

  function showPanel(name) { openPanel = name; redraw(); }

  function closePanel() {
    var was = openPanel;
    openPanel = null;
    historyCopied = null;
    historyCopyFailed = false;
    drafts.speed = null;
    drafts.speedError = null;
    redraw();
    focusById(was === "history" ? "open-history" : "open-settings");
  }

  function panelSheet(id, title, body) {
    return h("div.overlay", { "data-part": id },
      h("div.sheet", { role: "dialog", "aria-labelledby": id + "-title" },
        h("div.card-head", h("h1", { id: id + "-title", text: title }),
          h("button.icon", { type: "button", id: id + "-x", "aria-label": "Kapat", "aria-keyshortcuts": "Escape",
            onclick: closePanel }, "×")),
        body,
        h("div.row.end", button("Kapat", "close_panel", { kind: "primary", id: id + "-close", onclick: closePanel }))));
  }

  // "2.5" as Turkish writes it: "2,5".
  function decimalText(v) { return v === null || v === undefined ? "" : String(v).replace(".", ","); }

  function applySpeed() {
    var text = drafts.speed === null ? null : drafts.speed;
    if (text === null) return;
    call("set_setting", "speedLimit", text).then(function (result) {
      drafts.speedError = result === null || result === undefined ? null : String(result);
      if (!drafts.speedError) drafts.speed = null;
      redraw();
    });
  }

  function settingsPanel(s) {
    var st = s.settings && typeof s.settings === "object" ? s.settings : {};
    var limit = st.speedLimit;
    var speed = h("input.input.speed", {
      type: "text", inputmode: "decimal", id: "speed-limit", autocomplete: "off", placeholder: "Sınır yok",
      "aria-describedby": drafts.speedError ? "speed-error speed-hint" : "speed-hint",
      "aria-invalid": drafts.speedError ? "true" : null,
      value: drafts.speed !== null ? drafts.speed : decimalText(limit),
      oninput: function (e) { drafts.speed = e.target.value; },
      onkeydown: function (e) { if (e.key === "Enter") { e.preventDefault(); applySpeed(); } }
    });
    var days = Number(st.defaultDays);
    var chips = list(s.expiryOptions).map(function (d) {
      var on = Number(d) === days;
      return h("button.chip" + (on ? ".selected" : ""), {
        type: "button", role: "radio", id: "default-days-" + str(d), "data-days": str(d), "aria-checked": on ? "true" : "false",
        onclick: function () { call("set_setting", "defaultDays", d); }
      }, str(d) + " gün");
    });
    var group = roving(h("div.chips", { role: "radiogroup", "aria-label": "Varsayılan bağlantı süresi" }, chips), chips,
      function (el) { call("set_setting", "defaultDays", Number(el.getAttribute("data-days"))); });
    return panelSheet("settings", "Ayarlar", [
      h("section.setting", { "data-part": "speed" },
        h("label", { "for": "speed-limit", text: "Yükleme hızı sınırı (MB/sn)" }),
        h("div.row", speed, button("Uygula", "set_setting", { kind: "secondary.small", id: "speed-apply", onclick: applySpeed })),
        drafts.speedError ? h("p.field-error", { id: "speed-error", "data-part": "speed-error", text: drafts.speedError }) : null,
        h("p.muted.small", { id: "speed-hint", "data-part": "speed-now",
          text: (limit ? "Şu an en çok " + decimalText(limit) + " MB/sn. " : "Şu an sınır yok. ") +
            "Boş bırakırsanız sınır kalkar; süren gönderime de hemen uygulanır." })),
      h("section.setting", { "data-part": "default-days" },
        h("h2", { id: "default-days-head", text: "Varsayılan bağlantı süresi" }),
        group),
      h("section.setting", { "data-part": "notifications" },
        h("label.check-row",
          h("input", { type: "checkbox", id: "notifications", checked: st.notifications !== false,
            onchange: function (e) { call("set_setting", "notifications", e.target.checked); } }),
          h("span", { text: "Gönderim bittiğinde masaüstü bildirimi göster" })))
    ]);
  }

  // "17.12.2026 14:05" in the machine's own time.
  function dateText(iso) {
    var d = new Date(str(iso));
    if (isNaN(d.getTime())) return "";
    function two(n) { return (n < 10 ? "0" : "") + n; }
    return two(d.getDate()) + "." + two(d.getMonth() + 1) + "." + d.getFullYear() + " " + two(d.getHours()) + ":" + two(d.getMinutes());
  }

  // How long a link has left, by the page's clock: "12 gün kaldı",
  // "5 saat kaldı", "Süresi doldu".
  function linkLeft(iso) {
    var end = Date.parse(str(iso));
    if (isNaN(end)) return null;
    var ms = end - Date.now();
    if (ms <= 0) return { text: "Süresi doldu", expired: true };
    var days = Math.floor(ms / 86400000);
    if (days >= 1) return { text: days + " gün kaldı", expired: false };
    return { text: Math.max(1, Math.ceil(ms / 3600000)) + " saat kaldı", expired: false };
  }

  // "sunum.pdf, çizim.png, notlar.txt ve 2 dosya daha"
  function entryTitle(e) {
    var names = list(e.names).map(str);
    var more = (Number(e.count) || 0) - names.length;
    return names.join(", ") + (more > 0 ? " ve " + more + " dosya daha" : "");
  }

  // `text` to the clipboard, then done(ok). Where the clipboard cannot be
  // written, `fallback()` copies a selection instead (default: a hidden field).
  function copyText(text, done, fallback) {
    fallback = fallback || function () {
      var field = h("textarea.visually-hidden", { "aria-hidden": "true", tabindex: "-1" });
      field.value = text;
      document.body.appendChild(field);
      field.select();
      var ok = false;
      try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
      field.remove();
      return ok;
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(function () { done(true); }, function () { done(fallback()); });
    } else {
      done(fallback());
    }
  }

  var historyCopied = null;   // the id of the entry whose link was copied last, while it shows
  var historyCopyFailed = false;

  function copyHistory(id, url) {
    copyText(url, function (ok) {
      showCopy(ok, function (ok) { historyCopied = ok ? id : null; historyCopyFailed = !ok; },
        function () { historyCopied = null; historyCopyFailed = false; });
    });
  }

  function historyEntry(e, i) {
    var id = str(e.id);
    var url = e.url ? str(e.url) : "";
    var head = "history-entry-" + i;
    var left = url ? linkLeft(e.expiresAt) : null;
    var recipients = list(e.recipients);
    var meta = [dateText(e.sentAt), (Number(e.count) || 0) + " dosya", str(e.size)];
    if (e.workspace) meta.push(str(e.workspace));
    var actions = [];
    if (url) {
      actions.push(button(historyCopied === id ? "Kopyalandı" : "Kopyala", "history_copy", { kind: "primary.small", id: "history-copy-" + i,
        onclick: function () { copyHistory(id, url); } }));
      actions.push(button("Tarayıcıda aç", "open_history", { kind: "secondary.small", id: "history-open-" + i,
        onclick: function () { call("open_history", id); } }));
    }
    actions.push(button("Listeden kaldır", "remove_history", { kind: "ghost.small", id: "history-remove-" + i,
      onclick: function () { call("remove_history", id); } }));
    actions.forEach(function (b) { b.setAttribute("aria-describedby", head); });
    // Once the entry is gone the focus goes to the one that takes its place, else the one before.
    actions[actions.length - 1].setAttribute("data-fallback", i > 0 ? "history-remove-" + (i - 1) : "history-close");
    return h("li.history-entry", { role: "listitem", "data-id": id },
      h("h2", { id: head, text: entryTitle(e) }),
      h("p.history-meta", { text: meta.join(" · ") }),
      url ? h("p.history-left.small" + (left && left.expired ? ".expired" : ""), { "data-part": "history-left",
        text: left ? left.text : "" }) :
        h("p.history-left.small", { "data-part": "history-sent", text: recipients.length + " alıcıya gönderildi" }),
      h("div.history-actions", actions));
  }

  function historyPanel(s) {
    var entries = list(s.history);
    return panelSheet("history", "Geçmiş", [
      entries.length ? h("ul.history-list", { role: "list", "aria-label": "Geçmiş gönderimler" }, entries.map(historyEntry))
        : h("p.muted.picker-state", { "data-part": "history-empty", text: "Henüz geçmiş gönderim yok." }),
      h("p.copied", { "data-part": "history-copied",
        text: historyCopied ? "Bağlantı panoya kopyalandı." : historyCopyFailed ? "Kopyalanamadı; bağlantıyı tarayıcıda açıp oradan kopyalayın." : "" })
    ]);
  }

  function closePicker() {
    if (searchTimers.pickerQuery) { clearTimeout(searchTimers.pickerQuery); searchTimers.pickerQuery = null; }
    call("picker_close");
  }

  // Escape closes the picker, wherever the focus is.
  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape" && openPanel && latest && latest.screen === "select") { e.preventDefault(); closePanel(); return; }
    if (e.key !== "Escape" || !latest || !latest.picker || latest.screen !== "select") return;
    e.preventDefault();
    closePicker();
  });

  // ---- render ------------------------------------------------------------

  var SCREENS = {
    loading: screenLoading,
    signin: screenSignin,
    connecting: screenConnecting,
    select: screenSelect,
    uploading: screenUploading,
    done: screenDone
  };

  // Keeps focus and caret in an input that is rebuilt by a render.
  function rememberFocus() {
    var el = document.activeElement;
    if (!el || !root.contains(el)) return null;
    if (!el.id) return { heading: el.matches("main h1"), op: el.getAttribute("data-op") };
    var mark = { id: el.id, fallback: el.getAttribute("data-fallback") };
    try { mark.start = el.selectionStart; mark.end = el.selectionEnd; } catch (e) { /* not a text field */ }
    return mark;
  }

  // A control that is gone leaves the focus on the screen's heading rather
  // than on the document, where a screen reader would start from the top.
  function restoreFocus(mark) {
    if (!mark) return;
    var el = mark.id ? document.getElementById(mark.id) || (mark.fallback && document.getElementById(mark.fallback))
      : mark.op && !mark.heading ? root.querySelector("[data-op=" + mark.op + "]") : null;
    if (!el || el.disabled || el.closest("[inert]")) { focusHeading(); return; }
    el.focus();
    try { if (mark.start !== null && mark.start !== undefined) el.setSelectionRange(mark.start, mark.end); } catch (e) { /* not a text field */ }
  }

  function draw(s) {
    var name = Object.prototype.hasOwnProperty.call(SCREENS, s.screen) ? s.screen : "loading";
    if (name !== "select") { drafts.search = null; drafts.emailError = null; }
    var picker = name === "select" && s.picker && typeof s.picker === "object" ? s.picker : null;
    if (!picker) drafts.pickerQuery = null;
    if (name !== "done") { copiedUrl = null; copyFailed = false; }
    // The question belongs to a running send: gone once it ended or failed.
    if (name !== "uploading" || s.error) confirmStop = false;
    // The panels open over the file screen only.
    if (name !== "select") { openPanel = null; drafts.speed = null; drafts.speedError = null; }
    var panel = picker ? null : openPanel;
    var mark = rememberFocus();
    var scrollTop = root.scrollTop;
    var previous = root.getAttribute("data-screen");
    var view = document.createDocumentFragment();
    var banner = updateBanner(s.update);
    // While a dialog is open, everything behind it takes no focus or clicks,
    // and inert also takes it out of what assistive tools see. The dialogs
    // are not marked aria-modal: WebKit then hides the page's live regions
    // too, and nothing said while a dialog is open would be heard.
    if (banner && (picker || confirmStop || panel)) banner.inert = true;
    append(view, banner);
    var keyring = keyringNotice(s);
    if (keyring && (picker || confirmStop || panel)) keyring.inert = true;
    append(view, keyring);
    var screen = SCREENS[name](s);
    // While the picker is open the screen behind it takes no focus or clicks.
    if (picker || confirmStop || panel) screen.inert = true;
    append(view, screen);
    append(view, pickerOverlay(picker, s));
    if (panel === "settings") append(view, settingsPanel(s));
    if (panel === "history") append(view, historyPanel(s));
    if (confirmStop) append(view, stopDialog());
    root.replaceChildren(view);
    root.setAttribute("data-screen", name);
    if (previous === name) root.scrollTop = scrollTop;
    var opened = picker ? str(picker.kind) : null;
    var offered = name === "select" && !!resumeOffer(s) && !resumeOffer(s).error;
    // A send that stopped is a view of its own: its heading says so.
    var view = name + (name === "uploading" && s.error ? ":failed" : name === "uploading" && isPaused(s) ? ":paused" : "");
    var changed = drawnView !== view;
    drawnView = view;
    if (confirmStop) {
      var inDialog = mark && (mark.id === "stop-cancel" || mark.id === "stop-confirm");
      focusById(inDialog ? mark.id : "stop-cancel");
    } else if (offered && !resumeShown) {
      focusById("resume-send");  // a new offer takes the focus: Enter resumes
    } else if (panel && panel !== drawnPanel) {
      if (panel === "settings") focusById("speed-limit"); else focusPanelHeading();
    } else if (changed && !opened) {
      // A new screen: its heading takes the focus, so a screen reader reads
      // where the user is and Tab starts at the top.
      focusHeading();
    } else if (opened && opened !== openPicker) {
      focusById("picker-search");  // a new picker starts in its search field
    } else if (!opened && openPicker) {
      focusById("open-picker-" + openPicker) || focusById("email-input");  // back where it was opened
    } else {
      restoreFocus(mark);
    }
    openPicker = opened;
    drawnPanel = panel;
    resumeShown = offered;
    announce(facts(s, name, picker));
  }

  function focusPanelHeading() {
    var heading = root.querySelector(".overlay h1");
    if (heading) { heading.setAttribute("tabindex", "-1"); heading.focus(); }
    return !!heading;
  }

  function focusHeading() {
    var heading = root.querySelector("main h1");
    if (heading) { heading.setAttribute("tabindex", "-1"); heading.focus(); }
  }

  // ---- announcements -------------------------------------------------------

  // What a screen reader should hear about the drawn state, as facts: each
  // has a key that stays the same while the fact holds, so that it is spoken
  // once, when it appears, and never again at the next drawing. Errors are
  // spoken at once (assertive); everything else waits its turn (polite).
  // The new screen itself is read from its heading, which takes the focus.
  function facts(s, name, picker) {
    var out = [];
    function say(key, text, assertive) { if (text) out.push({ key: key, text: text, assertive: !!assertive }); }
    var u = s.update && typeof s.update === "object" ? s.update : null;
    if (u) {
      var v = str(u.version);
      var phaseText = {
        available: "Yeni sürüm hazır: " + v + ".",
        waiting: "Sürüm " + v + " gönderim bitince kurulacak.",
        downloading: "Sürüm " + v + " indiriliyor.",
        installing: "Sürüm " + v + " kuruluyor; Norvane kurulum için kapanacak ve yeniden açılacak."
      }[str(u.phase)];
      if (phaseText) say("update:" + u.phase + ":" + v, phaseText);
      if (u.phase === "error") say("update-error:" + v + ":" + str(u.error), "Sürüm " + v + " kurulamadı. " + str(u.error), true);
    }
    if (s.keyringWaiting) say("keyring", KEYRING_TITLE + ". " + KEYRING_TEXT);
    var queued = Number(s.queued) || 0;
    if (name === "uploading") {
      var p = s.progress && typeof s.progress === "object" ? s.progress : null;
      if (s.error) {
        say("error:" + str(s.error), "Gönderim durdu. " + str(s.error), true);
      } else if (isPaused(s)) {
        say("paused", "Gönderim duraklatıldı.");
      } else if (p) {
        // A word once the speed is known and at each quarter: the bar's
        // value text carries every step for whoever asks.
        var pct = clampPercent(p.percent);
        var quarter = Math.floor(pct / 25);
        var speed = rateText(p, true) ? spokenBytes(p.speed) : null;
        if ((speed || quarter > 0) && pct < 100) {
          say("progress:" + quarter + (speed ? ":speed" : ""), progressText(p, pct, true) + (speed ? ", " + speed : ""));
        }
      }
    } else if (s.error) {
      say("error:" + str(s.error), str(s.error), true);
    }
    if (queued > 0 && name !== "loading" && name !== "signin" && name !== "connecting") {
      say("queued:" + queued, queued + " dosya sonraki gönderim için sırada.");
    }
    if (name === "select") {
      if (s.workspaceId && s.storageBlocked) say("blocked:" + s.workspaceId, "Bu çalışma alanı dosya kabul edemiyor: depolama bağlantısı gerekli.");
      else if (s.workspaceId && s.workspaceReady) say("ready:" + s.workspaceId, "Gönderime hazır");
      var skipped = list(s.skipped).map(str);
      if (skipped.length) say("skipped:" + skipped.join("\n"), "Eklenemeyenler: " + skipped.join(", ") + ".");
      if (drafts.emailError) say("email-error:" + refusals, drafts.emailError, true);
      if (openPanel === "settings" && drafts.speedError) say("speed-error:" + drafts.speedError, drafts.speedError, true);
      if (openPanel === "history" && historyCopied) say("history-copied:" + copyCount, "Bağlantı panoya kopyalandı.");
      if (openPanel === "history" && historyCopyFailed) say("history-copy-failed:" + copyCount, "Kopyalanamadı; bağlantıyı tarayıcıda açıp oradan kopyalayın.", true);
      var r = resumeOffer(s);
      if (r && r.error) say("resume-error:" + str(r.error), str(r.error), true);
      if (picker && !picker.loading) {
        var pk = "picker:" + str(picker.kind) + ":" + str(picker.query) + ":" + str(picker.page) + ":";
        if (picker.error) say(pk + "error:" + str(picker.error), str(picker.error), true);
        else if (list(picker.items).length) say(pk + (Number(picker.count) || 0), (Number(picker.count) || 0) + " sonuç.");
        else say(pk + "empty", str(picker.empty));
        if (picker.overLimit) say("over-limit:" + (Number(picker.total) || 0), "Seçilenlerle " + (Number(picker.total) || 0) +
          " alıcı olur; bir gönderide en çok " + (Number(s.maxRecipients) || 0) + " alıcı olabilir.", true);
      }
    }
    if (name === "done") {
      say("done", s.url ? "Gönderim tamamlandı; indirme bağlantısı hazır."
        : "Gönderim tamamlandı; " + (Number(s.sentTo) || 0) + " alıcıya gönderildi.");
      if (s.url && copiedUrl === str(s.url)) say("copied:" + copyCount, "Bağlantı panoya kopyalandı.");
      if (copyFailed) say("copy-failed:" + copyCount, "Kopyalanamadı; bağlantıyı seçip kendiniz kopyalayın.", true);
    }
    return out;
  }

  // Speaks the facts that were not there at the last drawing, through the
  // two live regions that stay in the page (index.html) across drawings.
  function announce(found) {
    var polite = [], assertive = [], now = {};
    found.forEach(function (f) {
      now[f.key] = true;
      if (!spokenFacts[f.key]) (f.assertive ? assertive : polite).push(f.text);
    });
    spokenFacts = now;
    speak("live-polite", polite);
    speak("live-assertive", assertive);
  }

  function speak(id, texts) {
    var region = document.getElementById(id);
    if (!region || !texts.length) return;
    // A new element each time: the same words said again are a change too,
    // and WebKit tells assistive tools of a new child, not of a new text node.
    region.replaceChildren(h("p", { text: texts.join(" ") }));
  }

  function focusById(id) {
    var el = document.getElementById(id);
    if (!el) return false;
    el.focus();
    return true;
  }

  function redraw() { if (latest) draw(latest); }

  window.norv = {
    render: function (snapshot) {
      if (!snapshot || typeof snapshot !== "object") return;
      latest = snapshot;
      draw(snapshot);
    }
  };

  // The bridge may be defined before this script runs, or announce itself later.
  window.addEventListener("norv-bridge-ready", sendReady);
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", sendReady);
  else sendReady();
})();
