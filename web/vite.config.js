import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { brotliCompressSync, constants } from 'node:zlib'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

// Every text file of the build also Brotli-compressed at the strongest setting, written once beside it as
// "<name>.br": the service embeds both forms and sends this one to browsers that take it (about a sixth smaller
// than gzip for these scripts).
const TEXT_FILE = /\.(html|js|mjs|css|svg|json)$/

function brotliCopies() {
  let outDir
  return {
    name: 'brotli-copies',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir)
    },
    closeBundle() {
      for (const name of readdirSync(outDir, { recursive: true })) {
        if (!TEXT_FILE.test(name)) continue
        const file = resolve(outDir, name)
        const plain = readFileSync(file)
        const params = { [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY, [constants.BROTLI_PARAM_SIZE_HINT]: plain.length }
        writeFileSync(`${file}.br`, brotliCompressSync(plain, { params }))
      }
    },
  }
}

// el-button works out shades of a custom `color` with a colour library of about 17 KB that every page would load.
// No button here sets one, so that import, from el-button alone, is served by a stand-in that says so if one ever does.
const BUTTON_COLOUR_IMPORTER = /element-plus\/es\/components\/button\/src\/button-custom\.mjs$/
const NO_BUTTON_COLOUR = '\0no-button-colour'

function noButtonColour() {
  return {
    name: 'no-button-colour',
    enforce: 'pre',
    resolveId(source, importer) {
      if (source === '@ctrl/tinycolor' && importer && BUTTON_COLOUR_IMPORTER.test(importer.replaceAll('\\', '/'))) return NO_BUTTON_COLOUR
      return null
    },
    load(id) {
      if (id !== NO_BUTTON_COLOUR) return null
      return 'export class TinyColor { constructor() { throw new Error("el-button: custom colours are not built into this UI") } }'
    },
  }
}

// Every file under assets/ is named by its content hash: the service lets browsers keep those for good, while
// index.html, which names them, is fetched afresh. Each chunk has its own stylesheet, so that a page loads the
// styles of the components it shows rather than the whole library's. No component is written with the options
// API, so Vue is built without it.
export default defineConfig({
  base: '/',
  plugins: [noButtonColour(), vue({ features: { optionsAPI: false } }), Components({ resolvers: [ElementPlusResolver({ importStyle: 'css' })], dts: false }), brotliCopies()],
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
