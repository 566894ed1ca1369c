import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'

export default [
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    rules: {
      // Templates keep short elements and their attributes on one line; these two would break every one.
      'vue/max-attributes-per-line': 'off',
      'vue/singleline-html-element-content-newline': 'off',
    },
  },
  // Pages are named by what they show and only ever reached through the router, never written as tags.
  { files: ['src/views/**'], rules: { 'vue/multi-word-component-names': 'off' } },
  { files: ['src/**'], languageOptions: { globals: globals.browser } },
  // Browser tests run some of their functions in the page.
  { files: ['tests/**', 'bench/**'], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
  { files: ['*.config.js'], languageOptions: { globals: globals.node } },
]
