// The first run (welcome, terms, done) and the terms-update dialog.

import { errText } from './format.js';
import { focusSoon, formError } from './overlays.js';
import { $, emit, S } from './state.js';

// First-run flow.
export const OB = { page: 1 };

// First run and terms

export function onboarding(on) {
  document.documentElement.classList.toggle('onboarding', !!on);
}

// An error line: text shows it, empty text hides it.

export function openWelcome() {
  $('obAgree').checked = false;
  $('obAgreeLine').classList.remove('invalid');
  formError('obError', '');
  onboarding(true);
  $('welcome').hidden = false;
  showObPage(1);
  focusSoon('obStart');
}

export function showObPage(n) {
  OB.page = n;
  for (const page of document.querySelectorAll('.ob-page')) page.hidden = Number(page.dataset.page) !== n;
  document.querySelectorAll('.ob-dot').forEach((dot, i) => dot.classList.toggle('current', i === n - 1));
  if (n === 3) focusSoon('obDone');
}

export async function obContinue() {
  if (!$('obAgree').checked) {
    $('obAgreeLine').classList.add('invalid');
    formError('obError', 'Please accept the Terms and Conditions, Privacy Policy and Disclaimer to continue.');
    return;
  }
  const btn = $('obContinue');
  btn.disabled = true;
  try {
    S.settings = await api.AcceptTerms();
    formError('obError', '');
    emit('settings:render');
    showObPage(3);
  } catch (e) {
    formError('obError', errText(e));
  } finally {
    btn.disabled = false;
  }
}

export function focusLinkField() {
  const f = $('linkInput');
  if (f) f.focus();
}

export function obFinish() {
  $('welcome').hidden = true;
  onboarding(false);
  focusLinkField();
  emit('clipboard:offer');
  emit('update:held');
}

export function openTermsUpdate() {
  onboarding(true);
  formError('tuError', '');
  $('termsUpdate').hidden = false;
  focusSoon('tuAccept');
}

export async function acceptTermsUpdate() {
  const btn = $('tuAccept');
  btn.disabled = true;
  try {
    S.settings = await api.AcceptTerms();
    emit('settings:render');
    $('termsUpdate').hidden = true;
    onboarding(false);
    emit('clipboard:offer');
    emit('update:held');
  } catch (e) {
    formError('tuError', errText(e));
  } finally {
    btn.disabled = false;
  }
}

