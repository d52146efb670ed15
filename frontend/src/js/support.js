// The support form: checks in the page, then SendSupport.

import { errText } from './format.js';
import { closeSupport, focusSoon, formError } from './overlays.js';
import { $, S } from './state.js';

export const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/;
export const SUPPORT_FIELDS = ['supName', 'supEmail', 'supMessage'];
export const CANT_SEND =
  "This copy of Solvane Downloader can't send messages: it was built without its maker's service, " +
  "so nothing was sent or saved. Your message is selected: copy it (Ctrl+C) to send it another way.";

// The form opens: no errors shown, the message as last typed.
export function resetSupport() {
  formError('supportError', '');
  for (const id of SUPPORT_FIELDS) $(id).classList.remove('invalid');
  $('supportForm').hidden = false;
  $('supportDone').hidden = true;
  $('supMessage').value = S.supportDraft || '';
}

export async function sendSupport() {
  const btn = $('supSend');
  if (btn.disabled) return;
  const topic = $('supTopic');
  const req = {
    name: $('supName').value.trim(),
    email: $('supEmail').value.trim(),
    topic: topic.options[topic.selectedIndex] ? topic.options[topic.selectedIndex].text : '',
    message: $('supMessage').value.trim(),
    includeDetails: $('supDetails').checked,
  };
  const failures = [
    ['supName', req.name.length < 2, 'Please enter your name.'],
    ['supEmail', !EMAIL_RE.test(req.email), 'Please enter a valid email address so we can reply.'],
    ['supMessage', req.message.length < 10, 'Please describe your question in a few words.'],
  ];
  for (const [id, bad] of failures) $(id).classList.toggle('invalid', bad);
  const first = failures.find((f) => f[1]);
  if (first) {
    formError('supportError', first[2]);
    return;
  }
  formError('supportError', '');
  const label = btn.querySelector('.btn-label');
  btn.disabled = true;
  label.textContent = 'Sending…';
  try {
    const answer = await api.SendSupport(req);
    if (answer === 'unavailable') {
      // Built without the maker's service: nothing was sent or kept.
      formError('supportError', CANT_SEND);
      $('supMessage').focus();
      $('supMessage').select();
      return;
    }
    const sent = answer === 'sent';
    $('supDoneTitle').textContent = sent ? 'Message sent' : 'Message saved';
    $('supDoneText').textContent = sent
      ? "Thanks for reaching out. We'll reply to your email as soon as we can."
      : "You seem to be offline. We'll send your message automatically as soon as you're connected.";
    S.supportDraft = '';
    $('supMessage').value = '';
    $('supportForm').hidden = true;
    $('supportDone').hidden = false;
    focusSoon('supDone');
  } catch (e) {
    formError('supportError', errText(e));
  } finally {
    btn.disabled = false;
    label.textContent = 'Send message';
  }
}

export function bindSupport() {
  $('supportForm').addEventListener('submit', (e) => {
    e.preventDefault();
    sendSupport();
  });
  $('supMessage').addEventListener('input', (e) => {
    S.supportDraft = e.target.value;
  });
  for (const id of SUPPORT_FIELDS) {
    $(id).addEventListener('input', () => $(id).classList.remove('invalid'));
  }
  $('supCancel').addEventListener('click', closeSupport);
  $('supDone').addEventListener('click', closeSupport);
}

