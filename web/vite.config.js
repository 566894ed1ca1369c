import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

// Every file under assets/ is named by its content hash: the service lets browsers keep those for good, while
// index.html, which names them, is fetched afresh. Each chunk has its own stylesheet, so that a page loads the
// styles of the components it shows rather than the whole library's. No component is written with the options
// API, so Vue is built without it.
export default defineConfig({
  base: '/',
  plugins: [vue({ features: { optionsAPI: false } }), Components({ resolvers: [ElementPlusResolver({ importStyle: 'css' })], dts: false })],
  build: {
    outDir: process.env.WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 1200,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: { proxy: { '/v1': 'http://127.0.0.1:9527' } },
})
