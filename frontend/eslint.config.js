// ESLint for the page's modules (frontend/src/js): the recommended rules and
// a few that catch real faults in this code.
const js = require('@eslint/js');
const globals = require('globals');
const importX = require('eslint-plugin-import-x');

// The page's modules in layers (docs/page.md): a module imports only from
// the layers below it; the screens talk to each other through the event bus
// in state.js, wired by main.js.
const js_ = (names) => names.map((n) => `./src/js/${n}.js`);
const BASE = js_(['state', 'format', 'icons']);
const FRAME = js_(['focus', 'overlays', 'theme']);
const MODEL = js_(['tree']);
const SCREENS = js_(['drawer', 'support', 'news', 'legal', 'firstrun', 'link', 'list', 'transfer']);
const MAIN = js_(['main']);
const LAYER_ZONES = [
  { target: BASE, from: [...FRAME, ...MODEL, ...SCREENS, ...MAIN], message: 'The lowest layer imports nothing above it.' },
  { target: FRAME, from: [...MODEL, ...SCREENS, ...MAIN], message: 'The frame imports only the lowest layer.' },
  { target: MODEL, from: [...SCREENS, ...MAIN], message: 'The job model imports no screen.' },
  ...SCREENS.map((screen) => ({
    target: screen,
    from: [...SCREENS.filter((other) => other !== screen), ...MAIN],
    message: 'Screens raise events (state.js) instead of calling each other.',
  })),
];

module.exports = [
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: {
        ...globals.browser,
        // Defined by the window before the page runs.
        api: 'readonly',
        on: 'readonly',
        shell: 'readonly',
      },
    },
    plugins: { 'import-x': importX },
    rules: {
      // The modules form layers (docs/page.md): a circle of imports means a
      // lower module reaches up, which the event bus in state.js replaces.
      'import-x/no-cycle': ['error', { ignoreExternal: true }],
      'import-x/no-restricted-paths': ['error', { zones: LAYER_ZONES }],
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      'no-implicit-globals': 'error',
      'no-shadow': 'error',
      'no-use-before-define': ['error', { functions: false, classes: false, variables: false }],
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
      'no-var': 'error',
      'prefer-const': 'error',
      'no-self-compare': 'error',
      'no-template-curly-in-string': 'error',
      'no-unmodified-loop-condition': 'error',
      'no-unreachable-loop': 'error',
      'require-atomic-updates': 'off',
      'array-callback-return': 'error',
      'no-constructor-return': 'error',
      'no-promise-executor-return': 'error',
    },
  },
];
