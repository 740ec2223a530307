// The test camera (tests/fixtures/rtsp_camera): an RTSP server on loopback serving the moving
// test picture. `startCamera` resolves with its process, URL and port once it listens;
// `stopCamera` closes its standard input, which ends it.
import { spawn } from 'node:child_process'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const CAMERA = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../fixtures/rtsp_camera/camera.py')

export function startCamera(port = 0) {
  const child = spawn('/usr/bin/python3', ['-B', CAMERA, '--port', String(port)], { stdio: ['pipe', 'pipe', 'pipe'] })
  return new Promise((resolve, reject) => {
    let out = ''
    let err = ''
    const timer = setTimeout(() => reject(new Error(`camera did not start: ${err}`)), 15000)
    child.stderr.on('data', (d) => (err += d))
    child.on('exit', (code) => reject(new Error(`camera exited ${code}: ${err}`)))
    child.stdout.on('data', (d) => {
      out += d
      const line = out.split('\n')[0]
      if (out.includes('\n')) {
        clearTimeout(timer)
        child.removeAllListeners('exit')
        resolve({ child, url: line.trim(), port: Number(new URL(line.trim()).port) })
      }
    })
  })
}

export function stopCamera(cam) {
  if (!cam || cam.child.exitCode !== null) return Promise.resolve()
  return new Promise((resolve) => {
    const timer = setTimeout(() => cam.child.kill('SIGKILL'), 5000)
    cam.child.on('exit', () => {
      clearTimeout(timer)
      resolve()
    })
    cam.child.stdin.end()
  })
}
