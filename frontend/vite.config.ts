import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

// The server delivers the built files from assets/public/dist; the dev server on 5173 hands every
// API call to the server running on its own port.
const apiTarget = process.env.TM_API_ORIGIN ?? 'http://localhost:3000';

export default defineConfig({
  base: '/',
  build: {
    outDir: fileURLToPath(new URL('../assets/public/dist', import.meta.url)),
    emptyOutDir: true,
    target: 'es2022',
    reportCompressedSize: true,
  },
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  server: {
    port: 5173,
    strictPort: true,
    proxy: {
      '/api': { target: apiTarget, changeOrigin: false },
      '/health': { target: apiTarget },
      // The site icon is one of the server's public files.
      '/favicon.ico': { target: apiTarget },
      '/img': { target: apiTarget },
    },
  },
});
