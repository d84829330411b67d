import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import { readdirSync } from 'node:fs';
import tseslint from 'typescript-eslint';

// The screens' layers: app → features → components, stores → lib. A feature uses no other
// feature (what two of them share lives in components/, lib/ or stores/), and nothing below app/
// reaches up into app/ or a feature.
const features = readdirSync(new URL('./src/features', import.meta.url));
const layer = (message, ...group) => ({ group, message });
const boundaries = (...patterns) => ({
  'no-restricted-imports': ['error', { patterns }],
});
const UPWARD = 'Only app/ and the features depend on features/; nothing depends on app/.';

export default tseslint.config(
  { ignores: ['dist', 'node_modules', 'e2e/screenshots'] },
  {
    files: ['src/**/*.{ts,tsx}', 'vite.config.ts'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: globals.browser },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
    },
  },
  ...features.map((feature) => ({
    files: [`src/features/${feature}/**/*.{ts,tsx}`],
    rules: boundaries(
      layer('A feature does not depend on app/.', '@/app', '@/app/*', '../*'),
      layer(
        'A feature does not use another feature: move what they share to components/, lib/ or stores/.',
        '@/features/*',
        `!@/features/${feature}`,
      ),
    ),
  })),
  {
    files: ['src/components/**/*.{ts,tsx}'],
    rules: boundaries(
      layer(UPWARD, '@/app', '@/app/*', '@/features', '@/features/*'),
      layer('components/ does not depend on stores/.', '@/stores', '@/stores/*'),
    ),
  },
  {
    files: ['src/stores/**/*.{ts,tsx}'],
    ignores: ['src/**/*.test.{ts,tsx}'],
    rules: boundaries(
      layer(UPWARD, '@/app', '@/app/*', '@/features', '@/features/*'),
      layer('stores/ does not depend on components/.', '@/components', '@/components/*'),
    ),
  },
  {
    files: ['src/lib/**/*.{ts,tsx}'],
    ignores: ['src/**/*.test.{ts,tsx}'],
    rules: boundaries(
      layer(
        'lib/ depends on lib/ only.',
        '@/app',
        '@/app/*',
        '@/features',
        '@/features/*',
        '@/components',
        '@/components/*',
        '@/stores',
        '@/stores/*',
      ),
    ),
  },
  {
    files: ['e2e/**/*.mjs', '*.js'],
    extends: [js.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: { ...globals.node, ...globals.browser } },
  },
);
