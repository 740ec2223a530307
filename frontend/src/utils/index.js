export * from './native.js'
export * from './bytes.js'
export * from './helpers.js'
