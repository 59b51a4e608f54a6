import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

export default defineConfig({
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The logo and the font stay files of their own: the window serves only
    // its own files and allows no inline data.
    assetsInlineLimit: 0,
    // The window's web view is WebKitGTK; tests run the page in Chromium.
    target: ['es2020', 'safari14', 'chrome87'],
  },
});
