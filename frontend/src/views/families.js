// Which family adapter serves each model; shared components that are not handed one by their
// page look it up here.
import { m70sAdapter, M70S_MODELS } from '@/views/m70s/adapter.js'
import { v820sAdapter } from '@/views/v820s/adapter.js'
import { qDockAdapter, z9rAdapter } from '@/views/z9r/adapter.js'
import { liveViewBase } from '@/views/liveViewBase.js'

const byModel = {
  Z9R: z9rAdapter,
  'Q-DOCK': qDockAdapter,
  V820S: v820sAdapter,
  'M5-S': v820sAdapter,
  ...Object.fromEntries(M70S_MODELS.map((m) => [m, m70sAdapter])),
}

const fallback = { family: '', liveView: liveViewBase }

export const adapterFor = (modelName) => byModel[modelName] ?? fallback
