// The built-in page: a small client of every desktop command and event.
(function () {
  'use strict';
  var api = window.__TAVRIX__;
  var $ = function (id) { return document.getElementById(id); };
  var state = { sessionId: null, loginId: null, oauthSession: null };

  function show(el, value) { el.textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2); }
  function describe(e) { return typeof e === 'string' ? e : JSON.stringify(e); }
  function logEvent(name, payload) {
    var li = document.createElement('li');
    li.textContent = name + ' ' + JSON.stringify(payload);
    $('event-log').appendChild(li);
    while ($('event-log').children.length > 300) $('event-log').firstChild.remove();
  }
  // The agent's reply being streamed: its deltas join one block; the final
  // text replaces them. Any other entry ends the block.
  var agentBlock = null;
  function transcript(cls, text) {
    var div = document.createElement('div');
    div.className = 'turn ' + cls;
    div.textContent = text;
    $('transcript').appendChild(div);
    // A long chat keeps its recent part only, like the event log.
    while ($('transcript').children.length > 500) $('transcript').firstChild.remove();
    $('transcript').scrollTop = $('transcript').scrollHeight;
    agentBlock = null;
    return div;
  }
  function agentText(text, kind) {
    if (!agentBlock || !agentBlock.isConnected) agentBlock = transcript('agent', '');
    agentBlock.textContent = kind === 'final' ? text : agentBlock.textContent + text;
    $('transcript').scrollTop = $('transcript').scrollHeight;
    if (kind === 'final') agentBlock = null;
  }
  function call(cmd, args) {
    if (!api) return Promise.reject('not running inside Tavrix desktop');
    return api.invoke(cmd, args);
  }
  function sessionButtons() {
    var open = !!state.sessionId;
    ['send-btn', 'interrupt-btn', 'close-btn'].forEach(function (id) { $(id).disabled = !open; });
    $('session-id').textContent = state.sessionId || 'none';
  }

  // Page-side tools that the agent may call.
  var tools = {
    page_title: {
      description: 'The title of the Tavrix page.',
      input_schema: { type: 'object', properties: {} },
      run: function () { return { title: document.title }; }
    },
    add_numbers: {
      description: 'Adds two numbers.',
      input_schema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } },
                      required: ['a', 'b'] },
      run: function (args) { return { sum: Number(args && args.a) + Number(args && args.b) }; }
    }
  };

  $('status-btn').addEventListener('click', function () {
    show($('status-out'), 'checking...');
    call('cli_status', {}).then(function (r) { show($('status-out'), r); },
                                function (e) { show($('status-out'), 'error: ' + describe(e)); });
  });
  $('login-btn').addEventListener('click', function () {
    call('cli_login_start', { provider: $('provider').value }).then(function (r) {
      state.loginId = r && r.loginId;
      $('login-cancel-btn').disabled = !state.loginId;
      show($('status-out'), r);
    }, function (e) { show($('status-out'), 'login error: ' + describe(e)); });
  });
  $('login-cancel-btn').addEventListener('click', function () {
    if (!state.loginId) return;
    call('cli_login_cancel', { loginId: state.loginId }).then(function () {
      state.loginId = null;
      $('login-cancel-btn').disabled = true;
    }, function (e) { show($('status-out'), 'cancel error: ' + describe(e)); });
  });
  $('history-btn').addEventListener('click', function () {
    call('cli_history_delete', { provider: $('provider').value }).then(function (r) { show($('status-out'), r); },
      function (e) { show($('status-out'), 'history error: ' + describe(e)); });
  });

  $('open-btn').addEventListener('click', function () {
    var list = [];
    if ($('tool-title').checked) list.push('page_title');
    if ($('tool-add').checked) list.push('add_numbers');
    var params = {
      provider: $('provider').value,
      mode: 'chat',
      instructions: $('instructions').value,
      tools: list.map(function (name) {
        return { name: name, description: tools[name].description, input_schema: tools[name].input_schema };
      }),
      model: $('model').value || null,
      resumeId: $('resume').value || null
    };
    call('cli_session_open', { params: params }).then(function (r) {
      state.sessionId = r.sessionId;
      sessionButtons();
      transcript('info', 'session ' + r.sessionId + ' opened');
    }, function (e) { transcript('error', 'open failed: ' + describe(e)); });
  });
  $('send-btn').addEventListener('click', function () {
    var text = $('text').value;
    transcript('user', text);
    call('cli_send', { sessionId: state.sessionId, text: text, context: $('context').value }).then(function (r) {
      transcript('info', 'turn ' + r.turnId);
      $('text').value = '';
    }, function (e) { transcript('error', 'send failed: ' + describe(e)); });
  });
  $('interrupt-btn').addEventListener('click', function () {
    call('cli_interrupt', { sessionId: state.sessionId }).catch(function (e) {
      transcript('error', 'interrupt failed: ' + describe(e));
    });
  });
  $('close-btn').addEventListener('click', function () {
    call('cli_session_close', { sessionId: state.sessionId, deleteHistory: $('delete-history').checked })
      .then(function () { transcript('info', 'session closed'); state.sessionId = null; sessionButtons(); },
            function (e) { transcript('error', 'close failed: ' + describe(e)); });
  });
  $('signout-btn').addEventListener('click', function () {
    call('cli_sign_out', {}).then(function () { transcript('info', 'signed out'); state.sessionId = null; sessionButtons(); },
      function (e) { transcript('error', 'sign-out failed: ' + describe(e)); });
  });

  // Desktop sign-in: a loopback listener receives the redirect.
  $('signin-btn').addEventListener('click', function () {
    var nonce = Array.from(crypto.getRandomValues(new Uint8Array(16)), function (b) {
      return b.toString(16).padStart(2, '0');
    }).join('');
    call('desktop_oauth_listen', { state: nonce }).then(function (r) {
      state.oauthSession = r.session;
      $('signin-cancel-btn').disabled = false;
      var redirect = 'http://127.0.0.1:' + r.port + '/oauth/google';
      var url = 'https://accounts.google.com/o/oauth2/v2/auth?' + new URLSearchParams({
        client_id: $('client-id').value, redirect_uri: redirect, response_type: 'id_token',
        scope: 'openid email profile', nonce: nonce, state: nonce }).toString();
      show($('signin-out'), 'waiting for the browser on port ' + r.port + '...');
      call('open_external', { url: url }).catch(function (e) { show($('signin-out'), 'open failed: ' + describe(e)); });
      return call('desktop_oauth_wait', { session: r.session, timeoutSecs: 180 });
    }).then(function (r) {
      if (r) show($('signin-out'), { signedIn: true, state: r.state, idTokenLength: (r.id_token || '').length });
    }, function (e) { show($('signin-out'), 'sign-in failed: ' + describe(e)); })
      .finally(function () { state.oauthSession = null; $('signin-cancel-btn').disabled = true; });
  });
  $('signin-cancel-btn').addEventListener('click', function () {
    if (state.oauthSession) call('desktop_oauth_cancel', { session: state.oauthSession }).catch(function () {});
  });

  $('open-external-btn').addEventListener('click', function () {
    call('open_external', { url: $('external-link').href }).catch(function (e) { logEvent('open_external', describe(e)); });
  });

  if (api) {
    api.event.listen('cli://event', function (e) {
      var p = e.payload;
      logEvent('cli://event', p);
      var ev = p && p.event;
      var text = ev && ev.type === 'bridge' && ev.data && ev.data.type === 'text' ? ev.data.data : null;
      if (text && typeof text.text === 'string') {
        agentText(text.text, text.kind);
      } else if (ev && ev.type !== 'bridge') {
        transcript('error', ev.type + ': ' + JSON.stringify(ev.data));
      }
    });
    api.event.listen('cli://login', function (e) {
      logEvent('cli://login', e.payload);
      var p = e.payload || {};
      if (p.kind === 'url') call('open_external', { url: p.url }).catch(function () {});
      if (p.kind === 'done' || p.kind === 'error') { state.loginId = null; $('login-cancel-btn').disabled = true; }
    });
    api.event.listen('cli://tool-call', function (e) {
      var p = e.payload || {};
      logEvent('cli://tool-call', p);
      var tool = tools[p.name];
      var ok = !!tool && !$('tool-fail').checked;
      var result;
      try { result = ok ? tool.run(p.arguments) : { error: tool ? 'refused by the user' : 'unknown tool' }; }
      catch (err) { ok = false; result = { error: String(err) }; }
      call('cli_tool_result', { turnId: p.turnId, callId: p.callId, ok: ok, result: result })
        .catch(function (err) { logEvent('cli_tool_result', describe(err)); });
    });
  }
  sessionButtons();
  document.documentElement.dataset.ready = 'yes';
})();
