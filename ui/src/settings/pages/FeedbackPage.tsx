// The feedback page: a description, an optional contact and up to three images, chosen or pasted.

import { useRef, useState, type ClipboardEvent } from 'react';
import { trackAction } from '../../reporting/telemetry.ts';
import { IMAGE_READ_FAILED, IMAGE_TYPES, imageChoiceProblem, MAX_IMAGES, pastedImages, readImage, type FeedbackImage } from '../feedbackImages.ts';
import { Card, ErrorLine, messageOf, Spinner, type PageContext } from './parts.tsx';

const ENTRY = { entry: 'settings_window' };

export function FeedbackPage({ context }: { context: PageContext }) {
  const { api, say } = context;
  const [description, setDescription] = useState('');
  const [contact, setContact] = useState('');
  const [images, setImages] = useState<FeedbackImage[]>([]);
  const [error, setError] = useState('');
  const [done, setDone] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const picker = useRef<HTMLInputElement | null>(null);
  const imagesRef = useRef(images);
  imagesRef.current = images;

  const add = async (files: File[]) => {
    setError('');
    const problem = imageChoiceProblem(imagesRef.current.length, files);
    if (problem !== null) {
      setError(problem);
      return;
    }
    try {
      const read = await Promise.all(files.map(readImage));
      setImages((current) => [...current, ...read].slice(0, MAX_IMAGES));
    } catch {
      setError(IMAGE_READ_FAILED);
    }
  };

  const paste = (event: ClipboardEvent<HTMLFormElement>) => {
    const files = pastedImages(event.clipboardData);
    if (files.length === 0) return;
    event.preventDefault();
    void add(files);
  };

  const comments = description.trim();
  const submit = async () => {
    if (comments === '' || submitting) return;
    setSubmitting(true);
    setError('');
    setDone('');
    void trackAction('feedback_submit', { ...ENTRY, phase: 'start' });
    const trimmedContact = contact.trim();
    try {
      await api.submitFeedback({ comments, ...(trimmedContact !== '' ? { contact: trimmedContact } : {}), images });
      setDescription('');
      setContact('');
      setImages([]);
      setDone(say('感谢您的反馈。', 'Thank you for your feedback.'));
      void trackAction('feedback_submit', { ...ENTRY, phase: 'success' });
    } catch (failure) {
      setError(messageOf(failure) || '反馈提交失败，请检查网络后重试。');
      void trackAction('feedback_submit', { ...ENTRY, phase: 'failed' });
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <div className="settingsPage" data-page="feedback">
      <h2 className="settingsPageTitle">{say('意见反馈', 'Feedback')}</h2>
      <p className="settingsHint">
        {say('请描述你遇到的问题或建议。信息会提交到远程反馈系统，方便我们跟进处理。', 'Describe the issue or suggestion. It will be sent to our feedback system for follow-up.')}
      </p>
      <form
        className="feedbackForm"
        onPaste={paste}
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <Card>
          <label className="feedbackField">
            <span className="settingsRowTitle">{say('问题描述', 'Description')}</span>
            <textarea
              maxLength={400}
              value={description}
              placeholder={say('请描述问题现象、发生场景和期望结果', 'Describe what happened, when it happened, and what you expected')}
              onChange={(event) => setDescription(event.target.value)}
            />
            <span className="feedbackCounter">{`${description.length}/400`}</span>
          </label>
          <label className="feedbackField">
            <span className="settingsRowTitle">
              {say('联系方式', 'Contact')} <small>{say('选填', 'Optional')}</small>
            </span>
            <input maxLength={120} value={contact} placeholder={say('手机号 / QQ / 邮箱', 'Phone / QQ / Email')} onChange={(event) => setContact(event.target.value)} />
          </label>
          <div className="feedbackField">
            <span className="settingsRowTitle">
              {say('相关图片', 'Images')} <small>{say('选填，最多 3 张', 'Optional, up to 3')}</small>
              <span className="feedbackCounter">{`${images.length}/3`}</span>
            </span>
            <div className="feedbackImages">
              {images.map((image, index) => (
                <figure key={`${index}-${image.name}`} className="feedbackImage">
                  <img src={`data:${image.mimeType};base64,${image.dataBase64}`} alt={`待上传图片 ${index + 1}`} />
                  <button type="button" aria-label={`删除图片 ${index + 1}`} onClick={() => setImages((current) => current.filter((_, at) => at !== index))}>
                    ×
                  </button>
                </figure>
              ))}
              {images.length < MAX_IMAGES ? (
                <label className="feedbackPicker">
                  {say('添加图片', 'Add images')}
                  <input
                    ref={picker}
                    type="file"
                    multiple
                    accept={IMAGE_TYPES.join(',')}
                    aria-label={say('添加图片', 'Add images')}
                    onChange={(event) => {
                      const files = Array.from(event.target.files ?? []);
                      event.target.value = '';
                      if (files.length > 0) void add(files);
                    }}
                  />
                </label>
              ) : null}
            </div>
            <span className="settingsHint">
              {say('支持粘贴截图或复制的图片；JPG、PNG、WebP、GIF，单张小于 5 MB', 'Paste screenshots or copied images; JPG, PNG, WebP, or GIF; each under 5 MB')}
            </span>
          </div>
          <ErrorLine text={error} />
          {done !== '' ? (
            <p className="settingsStatus" role="status">
              {done}
            </p>
          ) : null}
          <button type="submit" className="primary" disabled={comments === '' || submitting}>
            {submitting ? (
              <>
                <Spinner />
                {say('正在提交', 'Submitting')}
              </>
            ) : (
              say('提交反馈', 'Submit feedback')
            )}
          </button>
        </Card>
      </form>
    </div>
  );
}
