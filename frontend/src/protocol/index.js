export * from './checksums.js'
export * from './frames.js'
export * from './parsers.js'
