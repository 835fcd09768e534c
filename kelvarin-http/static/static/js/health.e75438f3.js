// Placeholder page: shows whether the management API answers, using the
// same settings the console will keep in local storage ("apiBase",
// "apiToken").
(function () {
  "use strict";
  var base = localStorage.getItem("apiBase") || "";
  var tokenInput = document.getElementById("token");
  var status = document.getElementById("status");
  tokenInput.value = localStorage.getItem("apiToken") || "";

  function show(text, ok) {
    status.textContent = text;
    status.className = ok ? "ok" : "error";
  }

  function check() {
    var headers = { "Content-Type": "application/json" };
    var token = localStorage.getItem("apiToken");
    if (token) headers["Authorization"] = "Bearer " + token;
    fetch(base + "/api/v1/rpc", {
      method: "POST",
      headers: headers,
      body: JSON.stringify({ method: "health", params: {} })
    })
      .then(function (r) {
        return r.json().then(function (body) { return { status: r.status, body: body }; });
      })
      .then(function (r) {
        if (r.status === 200) {
          show("API reachable: " + JSON.stringify(r.body), true);
        } else {
          show("Error: " + (r.body && r.body.message ? r.body.message : "HTTP " + r.status), false);
        }
      })
      .catch(function (e) { show("Error: " + e, false); });
  }

  document.getElementById("token-form").addEventListener("submit", function (ev) {
    ev.preventDefault();
    if (tokenInput.value) {
      localStorage.setItem("apiToken", tokenInput.value);
    } else {
      localStorage.removeItem("apiToken");
    }
    check();
  });
  check();
})();
