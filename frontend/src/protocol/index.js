// The gimbal frame protocol in one import: checksums, frame builders and reply parsers.
export * from './checksums.js'
export * from './frames.js'
export * from './parsers.js'
