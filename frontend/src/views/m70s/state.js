// State of the M70S family page, merged into the one store `state`.
const option = (value, label) => ({ value, label })
const watermark = (value, label) => ({ label, isCheck: false, value, position: 1, color: 1 })
const customWatermark = () => ({ oldValue: '', value: '', isSave: false })
const ipFields = () => [{ value: '' }, { value: '' }, { value: '' }, { value: '' }]

export function initialM70SInfo() {
  return {
    photoResolution: 20,
    VideoResolution: 20,
    ptzSpeed: 0,
    ptzPitch: 0,
    ptzAzimuth: 0,
    swatches: 1,
    channelRangeMin: { value: 0, isEdit: false },
    channelRangeMax: { value: 0, isEdit: false },
    PTZHardwareVersion: undefined,
    PTZSoftwareVersion: undefined,
    cameraVersion: undefined,
    isVideoIng: false,
    subs1: 0,
    subs2: 0,
    subs3: 0,
    subs4: 0,
    subs5: 0,
    subs6: 0,
    subs7: 0,
    subs8: 0,
    heatNum: 0,
    temperatureType: 'point',
    camera: { ip: ipFields(), mask: ipFields(), gateway: ipFields() },
    OpenRecognition: false,
    OpenBoxSelection: false,
    OpenBoxSelectionData: { BoxSelectionX: 0, BoxSelectionY: 0, BoxSelectionH: 0, BoxSelectionW: 0 },
    WatermarkSwitch: true,
    WatermarkConfiguration: [],
    WatermarkData: [],
    customWatermarkData: [
      watermark(1, '自定义字符串1'),
      watermark(2, '自定义字符串2'),
      watermark(3, '自定义字符串3'),
    ],
    startWatermarkData: [
      watermark(4, '时间戳'),
      watermark(5, '视场角和倍数'),
      watermark(6, '测距距离'),
      watermark(7, '拍照、录像提示'),
      watermark(8, '飞机航向角'),
    ],
    moreWatermarkData: [
      watermark(9, '云台航向、俯仰角'),
      watermark(10, 'TF卡剩余容量'),
      watermark(11, '最高温度'),
      watermark(12, '最低温度'),
      watermark(13, '平均温度'),
      watermark(14, '飞机经纬度、海拔高度'),
      watermark(15, '目标经纬度'),
    ],
    videoFlow: 1,
    flowList: [
      option(1, '1M'),
      option(2, '1.5M'),
      option(3, '2M'),
      option(4, '4M'),
      option(5, '8M'),
      option(6, '12M'),
    ],
    RtspResolution: 1,
    RtspResolutionList: [option(1, '1080P30fps'), option(2, '720P30fps')],
    PhotoResolutionList: [],
    VideoResolutionList: [],
    videoEncoding: 0,
    encodingList: [option(0, 'H264'), option(1, 'H265')],
    CustomWatermark1: customWatermark(),
    CustomWatermark2: customWatermark(),
    CustomWatermark3: customWatermark(),
    TrackSwitch: false,
  }
}

export function m70sState() {
  return { M70SInfo: initialM70SInfo() }
}
