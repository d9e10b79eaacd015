// The model editor: a textarea that sends every edit at once (the server
// debounces), so that the answer follows a pause in typing without the
// quarter second that Shiny's own text inputs wait on the page.
(function() {
  var editor = new Shiny.InputBinding();
  $.extend(editor, {
    find: function(scope) { return $(scope).find("textarea.velmora-editor"); },
    getValue: function(el) { return el.value; },
    setValue: function(el, value) { el.value = value; },
    subscribe: function(el, callback) {
      $(el).on("input.velmoraEditor", function() { callback(true); });
    },
    unsubscribe: function(el) { $(el).off(".velmoraEditor"); },
    receiveMessage: function(el, data) {
      if (data.hasOwnProperty("value")) {
        el.value = data.value;
        $(el).trigger("input");
      }
    },
    getState: function(el) { return { value: el.value }; },
    getRatePolicy: function() { return { policy: "debounce", delay: 20 }; }
  });
  Shiny.inputBindings.register(editor, "velmora.editor");
})();

// Copy the text of an element to the clipboard; the button says so.
function velmoraCopy(button, target) {
  var el = document.getElementById(target);
  var text = el.value !== undefined ? el.value : el.innerText;
  var done = function() {
    var label = button.innerText;
    button.innerText = "Copied";
    setTimeout(function() { button.innerText = label; }, 1200);
  };
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).then(done);
  } else {
    var area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand("copy");
    document.body.removeChild(area);
    done();
  }
}

// The page's link, as the server bookmarked it.
Shiny.addCustomMessageHandler("velmora-link", function(message) {
  var el = document.getElementById(message.id);
  if (el) el.value = message.url;
});

// Show or hide a part of the page that the server decides on.
Shiny.addCustomMessageHandler("velmora-show", function(message) {
  var el = document.getElementById(message.id);
  if (el) el.style.display = message.show ? "" : "none";
});
